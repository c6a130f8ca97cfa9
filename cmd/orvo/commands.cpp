// The command table lives here once the entry is built.
