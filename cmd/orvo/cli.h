// The command table and the helpers every command file uses.
//
// A command registers itself from its own file, before main runs:
//
//   namespace orvo::cmd {
//   namespace {
//   Error serve(const Context& ctx, const std::vector<std::string>& args) {
//       config::Flags f;
//       flags::FlagSet fs = newFlagSet("serve", "serve --data-dir DIR --insecure-http [flags]");
//       storeFlags(fs, f);
//       fs.StringVar(&f.Listen, "listen", "[::]:8443", "address for the API");
//       if (Error err = flagErr(fs.Parse(args))) return err;
//       ...
//   }
//   const bool kRegistered = Register("serve", "run the monitor: collect, store and serve the API", serve);
//   }  // namespace
//   }  // namespace orvo::cmd
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "config/paths.h"
#include "flags/flags.h"

namespace orvo::cmd {

// A command's run: the context is cancelled by the first SIGINT or SIGTERM;
// args are the arguments after the command name. An error is printed as
// "orvo NAME: TEXT" and the process exits with status 1.
using RunFunc = std::function<Error(const Context& ctx, const std::vector<std::string>& args)>;

// Puts a command into the table, replacing any entry of that name. Call it
// from a static initialiser; returns true so it can initialise one.
bool Register(std::string name, std::string summary, RunFunc run);
// Leaves a command out of the usage list; it still runs when named.
bool Hide(std::string name);

// The result of the planned commands that are not built yet.
extern const Error ErrNotImplemented;  // "not implemented yet"

// The top-level usage on standard error.
void usage();

// Flag names that no usage listing shows (the developer settings of serve);
// the parser still accepts them.
const std::set<std::string>& hiddenFlags();

// The flag set of a command: parse errors are returned, not fatal; output
// is standard error; the usage is "usage: orvo SYNOPSIS", a blank line,
// "flags:", then per flag in name order "  --NAME" and a line of eight
// blanks, the usage text and " (default X)" unless X is "", "false" or "0".
flags::FlagSet newFlagSet(const std::string& name, const std::string& synopsis);

// newFlagSet named "profile NAME", for the profile subcommands and discover.
flags::FlagSet profileFlagSet(const std::string& name, const std::string& synopsis);

// Pass every parse error through this: a help request ends the process at
// once with status 0 (the usage was already written); other errors come
// back unchanged.
Error flagErr(Error err);

// Whether a command's first argument asks for its usage: -h, -help, --h,
// --help or help. Commands without flags of their own answer it with their
// usage on standard error and status 0.
bool helpRequest(std::string_view arg);

// Defines data-dir, db-driver and db-dsn on fs, bound to f.
void storeFlags(flags::FlagSet& fs, config::Flags& f);
// A WARN record when f's --db-dsn spells out a password.
void warnDSNPassword(const Logger& log, const config::Flags& f);

// Flags before, between and after positional arguments; returns the
// positional arguments (see flags::ParseInterspersed).
Result<std::vector<std::string>> parseInterspersed(flags::FlagSet& fs, const std::vector<std::string>& args);

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started afterwards inherits the mask and only the entry's signal thread
// takes them. main calls it first.
void BlockSignals();

// The entry: dispatches argv to a command and returns the exit status.
int Main(int argc, char** argv);

}  // namespace orvo::cmd
