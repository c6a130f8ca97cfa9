/*
 * Drives operations through an in-process router and checks what comes back. A fixture registers a
 * read and a write whose handlers echo what was bound, so the answer shows how path, query and
 * body were decoded. Table rows then cover limits, content types, malformed JSON, the shortening
 * of quoted values and the hiding of secrets. The document tests compare the generated OpenAPI
 * descriptions with the same field declarations that drive validation, and with the served copies.
 * The last test leaves HTTP aside and works on the process-wide decode budget, where the order of
 * taking and releasing leases matters.
 */
#include "httpapi/httpapi.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/thread.h"

namespace orvo::httpapi {
namespace {

// Serves as both the PUT body and the answer of both operations. The limits below bind incoming
// bodies, not answers: the list handler returns the nine-character name "vm/3/1000" and an empty
// tag list with status 200, though a body with either is refused.
struct Item {
    // This is the key under components/schemas, the end of the $ref in the PUT request body and
    // the last part of /schemas/Item, so changing it breaks the document test.
    static constexpr const char* kSchemaName = "Item";
    std::string Name;
    std::optional<double> Rate;
    std::vector<std::string> Tags;
    std::string Note;
    static void Describe(Fields<Item>& f) {
        f.Field("name", &Item::Name).MinLength(1).MaxLength(8).Doc("Item name.");
        // An empty rate is written as null rather than left out, and the schema lists it among the
        // required members.
        f.Field("rate", &Item::Rate).Nullable();
        f.Field("tags", &Item::Tags).MinItems(1).MaxItems(3);
        // Left out of the answer when empty, which is why the expected GET bodies have no note,
        // and for the same reason absent from the schema's required list.
        f.Field("note", &Item::Note).OmitEmpty();
    }
};

// The query parameters of the list operation. The order of the Query calls is the order of the
// documented parameters, which the document test reads by index.
struct ListInput {
    std::string Kind;
    // The zeros here are not what a handler sees for a missing parameter: Default puts in 1 and
    // 100, so a bare /items answers with the name "/1/100".
    int64_t Page = 0;
    int64_t PerPage = 0;
    // Optional, so that the handler can tell a ratio that was not sent from a ratio of 0.
    std::optional<double> Ratio;
    bool Flag = false;
    static void Describe(Fields<ListInput>& f) {
        // The enum is checked only when the parameter is sent: with no kind the request passes and
        // Kind stays empty, while kind=x is refused.
        f.Query("kind", &ListInput::Kind).Enum({"network", "vm"});
        f.Query("page", &ListInput::Page).Minimum(1).Default(1).Doc("1-based page number.");
        f.Query("per_page", &ListInput::PerPage).Minimum(1).Maximum(1000).Default(100);
        f.Query("ratio", &ListInput::Ratio);
        f.Query("flag", &ListInput::Flag);
    }
};

// Binds one value from the path and the rest from the JSON body. The slug arrives percent-decoded,
// so /items/a%20b gives "a b", and a decoded NUL is refused at path.slug.
struct PutInput {
    std::string Slug;
    Item Body;
    static void Describe(Fields<PutInput>& f) {
        f.Path("slug", &PutInput::Slug).Doc("Device slug.");
        f.Body(&PutInput::Body);
    }
};

// Builds a fresh router and API for each test, so operations that one test adds do not reach
// another.
struct fixture {
    fixture() : api(&router, Config{.Title = "t", .Version = "1.0.0", .Description = "d."}) {
        // The handler packs the bound kind, page and page size into the name, so a row can check
        // binding and defaults by looking at the answer alone.
        Register<ListInput, Item>(api,
                                  {.Method = "GET", .Path = "/items", .OperationID = "list-items", .Tags = {"items"}},
                                  [](OpContext&, ListInput& in) -> Result<Item> {
                                      Item it;
                                      it.Name = in.Kind + "/" + std::to_string(in.Page) + "/" +
                                                std::to_string(in.PerPage);
                                      // Without a ratio the rate stays empty and is written as
                                      // null; ratio=0.5 comes back as 0.5.
                                      if (in.Ratio) it.Rate = *in.Ratio;
                                      return it;
                                  });
        Register<PutInput, Item>(api,
                                 {.Method = "PUT", .Path = "/items/{slug}", .OperationID = "put-item", .Errors = {404}},
                                 [](OpContext&, PutInput& in) -> Result<Item> {
                                     // An error with a status of its own reaches the client with
                                     // its text as the detail. The 404 listed in Errors at
                                     // registration is what puts this answer in the document.
                                     if (in.Slug == "gone") return Error404("not found");
                                     // A plain error has no status, so the client gets a 500 with
                                     // the general text "unexpected error occurred".
                                     if (in.Slug == "boom") return New("disk on fire");
                                     // The slug goes back in the note, which lets a row see how
                                     // the path was decoded.
                                     in.Body.Note = in.Slug;
                                     return in.Body;
                                 });
    }
    // Builds a request by hand and serves it on the caller's thread, with no socket between. The
    // target is split at its first question mark: "/items?page=3" gives the path "/items" and the
    // raw query "page=3". Neither part is decoded here, so rows such as page=%zz test the decoding
    // of the code under test.
    httpserver::Response call(std::string method, std::string target, std::string body = "",
                              std::string ct = "application/json") {
        httpserver::Request q;
        q.Method = method;
        q.Target = target;
        // With no question mark, find gives npos and substr then takes the whole target.
        q.Path = target.substr(0, target.find('?'));
        if (target.find('?') != std::string::npos) q.RawQuery = target.substr(target.find('?') + 1);
        // An empty content type means no header at all, not a header with an empty value.
        if (!ct.empty()) q.Header.Set("Content-Type", ct);
        q.Body = body;
        httpserver::Response w;
        router.Serve(q, w);
        return w;
    }
    // Must stay declared before api: members are built in this order and destroyed in reverse, so
    // the pointer handed to api refers to a live router throughout.
    httpserver::Router router;
    API api;
};

// Each row is one request with its status and a piece of the raw answer. A piece is enough because
// a body can have several faults at once: an empty name, empty tags and an extra member are wrong
// together, and the row looks for one of them.
TEST(Operations, BindValidateAndWrite) {
    fixture f;
    struct tc {
        std::string method, target, body;
        int status;
        std::string want;  // a part of the body
    };
    for (const auto& c : std::vector<tc>{
             {"GET", "/items", "", 200, R"({"name":"/1/100","rate":null,"tags":[]})"},
             {"GET", "/items?kind=vm&page=3&per_page=1000&ratio=0.5", "", 200,
              R"({"name":"vm/3/1000","rate":0.5,"tags":[]})"},
             {"GET", "/items?per_page=5000", "", 422, R"("location":"query.per_page")"},
             {"GET", "/items?page=0&kind=x", "", 422, R"("detail":"validation failed")"},
             {"GET", "/items?kind=x", "", 422, R"(expected value to be one of \"network, vm\")"},
             {"GET", "/items?page=99999999999999999999", "", 422,
              R"("message":"integer out of range","location":"query.page")"},
             {"GET", "/items?page=1.5", "", 422, R"("message":"expected integer")"},
             {"GET", "/items?ratio=NaN", "", 422, R"("location":"query.ratio")"},
             {"GET", "/items?ratio=inf", "", 422, R"("location":"query.ratio")"},
             {"GET", "/items?ratio=1e999", "", 422, R"("message":"number out of range")"},
             {"GET", "/items?flag=maybe", "", 422, R"("location":"query.flag")"},
             {"GET", "/items?page=%zz", "", 422, R"("location":"query")"},
             {"PUT", "/items/a%20b", R"({"name":"n","rate":1,"tags":["x"]})", 200,
              R"({"name":"n","rate":1,"tags":["x"],"note":"a b"})"},
             {"PUT", "/items/a", R"({"name":"","tags":[],"extra":1})", 422, R"("location":"body.extra")"},
             {"PUT", "/items/a", R"({"name":"","tags":[]})", 422, R"("location":"body.tags")"},
             {"PUT", "/items/a", R"({"name":"n","rate":1,"tags":["a","b","c","d"]})", 422,
              R"({"message":"expected array length \u003c= 3","location":"body.tags"})"},
             {"PUT", "/items/a", R"({"name":"toolongname","rate":null,"tags":["x"]})", 422,
              R"(expected length \u003c= 8)"},
             {"PUT", "/items/a", R"({"name":"n","rate":null,"tags":[1]})", 422, R"("location":"body.tags")"},
             {"PUT", "/items/a", R"({"name":"n","rate":1e400,"tags":["x"]})", 422, R"("location":"body")"},
             {"PUT", "/items/a", R"({"rate":null,"tags":["x"]})", 422,
              R"(expected required property name to be present)"},
             {"PUT", "/items/a", R"([1,2])", 422, R"(expected object)"},
             {"PUT", "/items/a", "{", 422, R"(invalid JSON)"},
             {"PUT", "/items/a", R"({"name":"a\u0000b","tags":["x"]})", 422,
              R"("message":"expected string without NUL characters","location":"body.name")"},
             {"PUT", "/items/a%00", R"({"name":"n","tags":["x"]})", 422, R"("location":"path.slug")"},
             {"PUT", "/items/a", R"({"name":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 422,
              R"(invalid JSON)"},
             {"PUT", "/items/a",
              R"({"name":"n","rate":null,"tags":[)" + std::string(62, '[') + std::string(62, ']') + "]}", 422,
              R"("location":"body.tags")"},
             {"PUT", "/items/a",
              R"({"name":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","tags":["\"{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{"]})",
              422, R"(expected length \u003c= 8)"},
             {"PUT", "/items/a", "", 422, R"(request body is required)"},
             {"PUT", "/items/gone", R"({"name":"n","rate":null,"tags":["x"]})", 404, R"("detail":"not found")"},
             {"PUT", "/items/boom", R"({"name":"n","rate":null,"tags":["x"]})", 500, R"(unexpected error occurred)"},
         }) {
        // No content type is passed, so the default of application/json applies and each PUT row
        // gets past the content type check to the body.
        auto w = f.call(c.method, c.target, c.body);
        EXPECT_EQ(w.Status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << w.Body;
        EXPECT_NE(w.Body.find(c.want), std::string::npos) << c.target << " " << c.body << "\n" << w.Body;
    }
}

TEST(Operations, WritesNeedJSONContentType) {
    fixture f;
    std::string body = R"({"name":"n","rate":2,"tags":["x"]})";
    // The empty entry sends no header at all. "application/jsonx" is there because a mere prefix
    // comparison would let it through.
    for (std::string ct :
         {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data", "application/jsonx"}) {
        auto w = f.call("PUT", "/items/a", body, ct);
        EXPECT_EQ(w.Status, 415) << ct;
    }
    // The media type is compared without regard to case, and parameters after the semicolon do not
    // matter.
    for (std::string ct : {"application/json", "Application/JSON; charset=utf-8"}) {
        auto w = f.call("PUT", "/items/a", body, ct);
        EXPECT_EQ(w.Status, 200) << ct;
    }
    // Reads need nothing.
    EXPECT_EQ(f.call("GET", "/items", "", "").Status, 200);
}

// A problem quotes a short prefix of what a client sent, however much it
// sent, and says how long it was.
TEST(Problems, QuoteAShortPrefixOfAnyValue) {
    // 1 << 20 is 1048576, the count that the expected texts below give.
    const std::string huge(1 << 20, 'v');
    const std::string cut = std::string(kMaxEcho, 'v') + "… (1048576 characters)";
    struct tc {
        std::string name;
        json in, want;
    };
    // Arrays and objects are cut as their JSON text. The long array adds two brackets and two
    // quotes to the 1048576 letters, giving 1048580; its opening bracket and quote use two places
    // of the prefix, hence kMaxEcho - 2. The object adds six characters before the letters and two
    // after, giving 1048584 and kMaxEcho - 6. The multibyte row has 302 bytes but counts 301
    // characters.
    const std::vector<tc> values = {
        {"short string", "abc", "abc"},
        {"string at the limit", std::string(kMaxEcho, 'v'), std::string(kMaxEcho, 'v')},
        {"long string", huge, cut},
        // Characters, not bytes: a cut never splits one.
        {"long multibyte string", std::string(300, 'x') + "ü", std::string(kMaxEcho, 'x') + "… (301 characters)"},
        {"number", 12.5, 12.5},
        {"short array", json::array({"a", 1}), json::array({"a", 1})},
        {"long array", json::array({huge}), "[\"" + std::string(kMaxEcho - 2, 'v') + "… (1048580 characters)"},
        {"long object", json{{"k", huge}}, "{\"k\":\"" + std::string(kMaxEcho - 6, 'v') + "… (1048584 characters)"},
    };
    // A value that fits comes back with its own JSON type, so 12.5 stays a number and the short
    // array an array; a cut value turns into a string.
    for (const auto& c : values) EXPECT_EQ(CutValue(c.in), c.want) << c.name;

    struct msg {
        std::string name, in, want;
    };
    // Within a message only the quoted part is shortened, and the count follows the closing quote,
    // so the words around it survive. In the escape row the letters stop one short of the limit
    // and the six-byte escape is still kept entire. Text without quotes may run to four times
    // kMaxEcho before it is cut.
    const std::vector<msg> messages = {
        {"no value", "validation failed", "validation failed"},
        {"short quoted value", R"(address "x" is not an IP address)", R"(address "x" is not an IP address)"},
        {"long quoted value", "address \"" + huge + "\" is not an IP address",
         "address \"" + std::string(kMaxEcho, 'v') + "…\" (1048576 characters) is not an IP address"},
        // An escape stays whole.
        {"escape at the cut", "slug \"" + std::string(kMaxEcho - 1, 'v') + "\\u00e9" + std::string(10, 'v') + "\"",
         "slug \"" + std::string(kMaxEcho - 1, 'v') + "\\u00e9…\" (266 characters)"},
        {"long unquoted text", std::string(5000, 'w'), std::string(4 * kMaxEcho, 'w') + "… (5000 characters)"},
    };
    for (const auto& c : messages) EXPECT_EQ(CutMessage(c.in), c.want) << c.name;

    // Through an operation: a body of a megabyte is answered in a few
    // kilobytes, its values, locations and messages cut, and its faults
    // listed up to a number.
    fixture f;
    // One fault per unknown member, 999 of them; and a megabyte of members,
    // refused unparsed.
    std::string many = R"({"name":"n","rate":null,"tags":["x"])";
    // The 996 unknown members and the three known ones make 999, just inside the limit of 1000
    // members, so this body is parsed and each unknown member becomes a fault.
    for (int i = 0; i < 996; i++) many += ",\"k" + std::to_string(i) + "\":1";
    many += "}";
    std::string wide = R"({"name":"n","rate":null,"tags":["x"])";
    // Grows until the text reaches a megabyte, which takes tens of thousands of members, far over
    // the limit of 1000.
    for (int i = 0; wide.size() < huge.size(); i++) wide += ",\"k" + std::to_string(i) + "\":1";
    wide += "}";
    struct body {
        std::string name, text, want;
    };
    for (const auto& c : std::vector<body>{
             {"long value", R"({"name":")" + huge + R"(","rate":null,"tags":["x"]})", "characters)"},
             {"long property name", R"({"name":"n","rate":null,"tags":["x"],")" + huge + R"(":1})", "characters)"},
             {"long array", R"({"name":"n","rate":null,"tags":[1,")" + huge + R"("]})", "characters)"},
             {"many faults", many, R"({"message":"and )"},
             {"many members", wide, "invalid JSON: an object of more than 1000 members"},
         }) {
        auto w = f.call("PUT", "/items/a", c.text);
        // Failure texts print only the first 300 bytes, since a broken cut could make the answer a
        // megabyte long.
        EXPECT_EQ(w.Status, 422) << c.name << ": " << w.Body.substr(0, 300);
        EXPECT_LT(w.Body.size(), 20000u) << c.name << ": " << w.Body.substr(0, 300);
        EXPECT_NE(w.Body.find(c.want), std::string::npos) << c.name << ": " << w.Body.substr(0, 300);
    }
    auto listed = json::parse(f.call("PUT", "/items/a", many).Body)["errors"];
    // The extra entry is the summary that closes a shortened list. This has to be an assertion
    // that stops the test, because back() below needs a list that is not empty.
    ASSERT_EQ(listed.size(), kMaxErrors + 1);
    // Of the 996 faults, 964 are only counted, which leaves 32 listed one by one.
    EXPECT_EQ(listed.back()["message"], "and 964 more errors not listed");
}

// A body is its one JSON value and white space: whatever else follows the
// value is refused, a NUL byte too (the parser took one for the end of the
// text, so that what followed it went unread and a body with garbage
// after a NUL was accepted).
TEST(Operations, NothingButWhiteSpaceFollowsTheBody) {
    fixture f;
    // This text is 37 bytes long, at offsets 0 to 36, so a byte appended to it is at offset 37,
    // and at 38 after a newline. Changing the text means changing the offsets expected below.
    const std::string ok = R"({"name":"x","rate":null,"tags":["t"]})";
    // Built by count because a "\0" literal converted to a string would stop at the NUL and come
    // out empty.
    const std::string nul(1, '\0');
    struct tc {
        std::string name, body;
        int status;
        std::string message;  // of the one error, when refused
    };
    // A byte order mark is accepted only at the very start; after or inside the value it is
    // refused like any stray byte. The NUL rows expect an offset, which also shows that the whole
    // text is searched, inside strings as well as around the value.
    for (const auto& c : std::vector<tc>{
             {"white space after", ok + " \t\r\n ", 200, ""},
             {"a byte order mark before", "\xEF\xBB\xBF" + ok, 200, ""},
             {"a NUL and a second value", ok + nul + R"({"name":"other")", 422, "invalid JSON: a NUL byte at offset 37"},
             {"a NUL at the end", ok + nul, 422, "invalid JSON: a NUL byte at offset 37"},
             {"a NUL after white space", ok + "\n" + nul + "x", 422, "invalid JSON: a NUL byte at offset 38"},
             {"a NUL inside the value", R"({"name":"x")" + nul + R"(,"rate":null,"tags":["t"]})", 422,
              "invalid JSON: a NUL byte at offset 11"},
             {"a NUL in a string", R"({"name":"x)" + nul + R"(","rate":null,"tags":["t"]})", 422,
              "invalid JSON: a NUL byte at offset 10"},
             {"a second value", ok + " " + ok, 422, "invalid JSON"},
             {"a byte order mark after", ok + "\xEF\xBB\xBF", 422, "invalid JSON"},
             {"a byte order mark inside",
              R"({"name":)" + std::string("\xEF\xBB\xBF") + R"("x","rate":null,"tags":["t"]})", 422, "invalid JSON"},
             {"a letter after", ok + "x", 422, "invalid JSON"},
             {"a control character after", ok + "\x01", 422, "invalid JSON"},
         }) {
        auto w = f.call("PUT", "/items/a", c.body);
        EXPECT_EQ(w.Status, c.status) << c.name << ": " << w.Body;
        // Accepted rows have no error list to read, so they check the decoded name and go on to
        // the next row.
        if (c.status == 200) {
            EXPECT_EQ(json::parse(w.Body)["name"], "x") << c.name;
            continue;
        }
        auto errs = json::parse(w.Body)["errors"];
        // Exactly one error is required: a body that cannot be parsed must not also be reported
        // for missing members.
        ASSERT_EQ(errs.size(), 1u) << c.name << ": " << w.Body;
        EXPECT_EQ(errs[0]["message"], c.message) << c.name;
        EXPECT_EQ(errs[0]["location"], "body") << c.name;
    }
}

// A record that holds secrets, inside another.
struct Login {
    static constexpr const char* kSchemaName = "Login";
    std::string User;
    // Optional, so a login without a pass is left without one when written.
    std::optional<std::string> Pass;
    static void Describe(Fields<Login>& f) {
        f.Field("user", &Login::User).Required();
        // Secret changes how faults quote the member and marks it writeOnly in the documents. It
        // does not drop the value from an answer: the handler below returns the account it was
        // given, and the test reads the pass back from it.
        f.Field("pass", &Login::Pass).OmitEmpty().MaxLength(8).Secret();
    }
};
// Holds the login one level down, so the tests can see that hiding reaches through a nested
// record. The member Creds is called "login" in JSON, and fault locations use that name.
struct Account {
    static constexpr const char* kSchemaName = "Account";
    std::string Name;
    std::optional<Login> Creds;
    std::vector<std::string> Tags;
    static void Describe(Fields<Account>& f) {
        f.Field("name", &Account::Name).Required();
        f.Field("login", &Account::Creds).OmitEmpty();
        f.Field("tags", &Account::Tags).OmitEmpty();
    }
};
struct AccountInput {
    Account Body;
    static void Describe(Fields<AccountInput>& f) { f.Body(&AccountInput::Body); }
};

// No answer quotes a secret, whatever fault the body has around it: the
// member's name and length stand in for it. Before, a fault inside a
// nested record quoted the whole record, secrets included, and an
// over-long secret was quoted itself.
TEST(Problems, SecretsAreNeverQuoted) {
    fixture f;
    // Operations can be added after the fixture is built. The handler returns the body unchanged,
    // which lets the last checks see what was decoded.
    Register<AccountInput, Account>(f.api, {.Method = "POST", .Path = "/accounts", .OperationID = "add-account"},
                                    [](OpContext&, AccountInput& in) -> Result<Account> { return in.Body; });
    const std::string secret = "hunter2";
    // Makes a valid account and then lays extra over its login: a new key is added, an existing
    // one replaced. Passing pass again thus gives a single 14-character pass, and an empty object
    // leaves the account valid.
    auto login = [&](json extra) {
        json l{{"user", "u"}, {"pass", secret}};
        l.update(extra);
        return json{{"name", "n"}, {"login", l}};
    };
    struct tc {
        std::string name;
        json body;
        json want;  // the one error: message, location and value
    };
    // An unknown member beside a secret is hidden as well, since it may be the secret under a
    // misspelt name. When a whole record is quoted, as for the missing user, it stays readable
    // with only the pass replaced. Strings are described by length, objects and arrays by kind.
    // The NUL row has 7 + 1 = 8 characters, exactly the maximum, so the NUL is its only fault. A
    // name of 5 is quoted because that member has no secret in it.
    for (const auto& c : std::vector<tc>{
             {"an unknown member beside the secret",
              login({{"colour", "red"}}),
              {{"message", "unexpected property"},
               {"location", "body.login.colour"},
               {"value", "(colour: 3 characters, not shown)"}}},
             {"a misspelt secret",
              login({{"passw", secret}}),
              {{"message", "unexpected property"},
               {"location", "body.login.passw"},
               {"value", "(passw: 7 characters, not shown)"}}},
             {"a secret too long",
              login({{"pass", secret + secret}}),
              {{"message", "expected length <= 8"},
               {"location", "body.login.pass"},
               {"value", "(pass: 14 characters, not shown)"}}},
             {"a secret of another type",
              login({{"pass", {{"p", secret}}}}),
              {{"message", "expected string"},
               {"location", "body.login.pass"},
               {"value", "(pass: an object, not shown)"}}},
             {"a secret with a NUL",
              login({{"pass", secret + std::string(1, '\0')}}),
              {{"message", "expected string without NUL characters"},
               {"location", "body.login.pass"},
               {"value", "(pass: 8 characters, not shown)"}}},
             {"a required member missing beside the secret",
              json{{"name", "n"}, {"login", {{"pass", secret}}}},
              {{"message", "expected required property user to be present"},
               {"location", "body.login"},
               {"value", {{"pass", "(pass: 7 characters, not shown)"}}}}},
             {"the record a text",
              json{{"name", "n"}, {"login", secret}},
              {{"message", "expected object"},
               {"location", "body.login"},
               {"value", "(login: 7 characters, not shown)"}}},
             {"a fault beside the record",
              json{{"name", 5}, {"login", {{"user", "u"}, {"pass", secret}}}},
              {{"message", "expected string"}, {"location", "body.name"}, {"value", 5}}},
             {"the whole body not an object",
              json::array({login(json::object())}),
              {{"message", "expected object"}, {"location", "body"}, {"value", "(body: an array, not shown)"}}},
         }) {
        // dump writes a NUL as an escape, so that row gets through the parser and fails at the
        // member rather than as invalid JSON.
        auto w = f.call("POST", "/accounts", c.body.dump());
        EXPECT_EQ(w.Status, 422) << c.name << ": " << w.Body;
        // Searches the entire answer, so the secret may not turn up in a message or location
        // either.
        EXPECT_EQ(w.Body.find(secret), std::string::npos) << c.name << ": " << w.Body;
        auto errs = json::parse(w.Body)["errors"];
        ASSERT_EQ(errs.size(), 1u) << c.name << ": " << w.Body;
        // Compares the whole error object, so a missing or additional member in it fails the row
        // too.
        EXPECT_EQ(errs[0], c.want) << c.name;
    }
    // What holds no secret is still quoted as it came.
    auto w = f.call("POST", "/accounts", R"({"name":"n","tags":"red"})");
    EXPECT_EQ(json::parse(w.Body)["errors"][0]["value"], "red") << w.Body;
    // A good body reads its secret.
    w = f.call("POST", "/accounts", login(json::object()).dump());
    EXPECT_EQ(w.Status, 200) << w.Body;
    EXPECT_EQ(json::parse(w.Body)["login"]["pass"], secret);
    // The documents say the secret is written only.
    EXPECT_EQ(f.api.Document()["components"]["schemas"]["Login"]["properties"]["pass"]["writeOnly"], true);
    EXPECT_EQ(f.api.Document30()["components"]["schemas"]["Login"]["properties"]["pass"]["writeOnly"], true);
}

TEST(Documents, SchemasParametersAndConversion) {
    fixture f;
    json d = f.api.Document();
    EXPECT_EQ(d["openapi"], "3.1.0");
    json item = d["components"]["schemas"]["Item"];
    // OpenAPI 3.1 states a nullable type as a list of types; the 3.0 conversion checked further
    // down uses a single type with a nullable flag.
    EXPECT_EQ(item["properties"]["rate"]["type"], json::array({"number", "null"}));
    EXPECT_EQ(item["properties"]["tags"]["type"], "array");
    EXPECT_EQ(item["properties"]["tags"]["minItems"], 1);
    EXPECT_EQ(item["properties"]["tags"]["maxItems"], 3);
    EXPECT_EQ(item["properties"]["name"]["description"], "Item name.");
    // note is missing here because it may be omitted; rate is present because null still counts as
    // being there.
    EXPECT_EQ(item["required"], json::array({"name", "rate", "tags"}));
    json params = d["paths"]["/items"]["get"]["parameters"];
    // Stops the test on a wrong count, since the checks below index into the list.
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[1]["name"], "page");
    EXPECT_EQ(params[1]["description"], "1-based page number.");
    EXPECT_EQ(params[1]["schema"]["default"], 1);
    EXPECT_EQ(params[2]["schema"]["maximum"], 1000);
    EXPECT_EQ(params[0]["schema"]["enum"], json::array({"network", "vm"}));
    json put = d["paths"]["/items/{slug}"]["put"];
    EXPECT_EQ(put["parameters"][0]["required"], true);
    EXPECT_TRUE(put["responses"].contains("404"));
    // What the server answers of a body before the handler runs.
    for (const char* status : {"408", "413", "415", "501", "503"})
        EXPECT_TRUE(put["responses"].contains(status)) << status;
    // The read takes no body and this API sets no queue limit, so nothing calls for a 503 here.
    EXPECT_FALSE(d["paths"]["/items"]["get"]["responses"].contains("503"));
    EXPECT_EQ(put["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/Item");

    json d30 = f.api.Document30();
    EXPECT_EQ(d30["openapi"], "3.0.3");
    json rate = d30["components"]["schemas"]["Item"]["properties"]["rate"];
    EXPECT_EQ(rate["type"], "number");
    EXPECT_EQ(rate["nullable"], true);

    // Both versions go through YAML and back. The version "1.0.0" and the response key "404" must
    // still be found as text after the trip.
    for (const auto& doc : {d, d30}) {
        auto y = ToYAML(doc);
        ASSERT_TRUE(y) << y.error().message();
        YAML::Node n = YAML::Load(*y);
        EXPECT_EQ(n["openapi"].as<std::string>(), doc["openapi"].get<std::string>());
        EXPECT_TRUE(n["paths"]["/items/{slug}"]["put"]["responses"]["404"].IsDefined());
        EXPECT_EQ(n["info"]["version"].as<std::string>(), "1.0.0");
    }

    // Served over the router.
    auto w = f.call("GET", "/openapi.json");
    EXPECT_EQ(w.Status, 200);
    // The served JSON has to equal the document built in memory, not merely parse.
    EXPECT_EQ(json::parse(w.Body), d);
    EXPECT_EQ(json::parse(f.call("GET", "/openapi-3.0.json").Body), d30);
    EXPECT_EQ(f.call("GET", "/openapi.yaml").Status, 200);
    EXPECT_EQ(f.call("GET", "/openapi-3.0.yaml").Status, 200);
    EXPECT_EQ(json::parse(f.call("GET", "/schemas/Item").Body), item);
    EXPECT_EQ(json::parse(f.call("GET", "/schemas/Item.json").Body), item);
    EXPECT_EQ(f.call("GET", "/schemas/Nope").Status, 404);

    // With a queue limit, the operations on the main handler threads get it
    // and document the 503; inline and separate ones neither.
    httpserver::Router r;
    // A second API on its own router, so the limit does not touch the documents compared above.
    API limited(&r, Config{.Title = "t", .Version = "1", .QueueLimit = 10 * kSecond});
    // Registered but not called here: the checks look only at the document and at the route
    // settings.
    auto noop = [](OpContext&, NoInput&) -> Result<Item> { return Item{}; };
    Register<NoInput, Item>(limited, {.Method = "GET", .Path = "/main", .OperationID = "main"}, noop);
    Register<NoInput, Item>(limited, {.Method = "GET", .Path = "/inline", .OperationID = "inline", .Inline = true},
                            noop);
    Register<NoInput, Item>(limited, {.Method = "GET", .Path = "/sep", .OperationID = "sep", .Separate = true}, noop);
    json ld = limited.Document();
    EXPECT_TRUE(ld["paths"]["/main"]["get"]["responses"].contains("503"));
    EXPECT_EQ(r.Route("GET", "/main").QueueLimit, 10 * kSecond);
    for (const char* p : {"/inline", "/sep"}) {
        EXPECT_FALSE(ld["paths"][p]["get"]["responses"].contains("503")) << p;
        // A zero duration is how a route shows that it has no queue limit.
        EXPECT_EQ(r.Route("GET", p).QueueLimit, Duration(0)) << p;
    }
    EXPECT_TRUE(r.Route("GET", "/sep").Separate);
}

// Decoding is held to the process's budget: a body that does not fit waits
// for room, one larger than the budget decodes alone, and a waiter whose
// client goes away gives up.
TEST(DecodeBudget, BodiesWaitForRoom) {
    // Two leases of two thirds each come to four thirds of the budget, so one fits and the second
    // must wait for the first.
    const size_t third = kDecodeBudget / 3;
    auto a = AcquireDecode(Context::Background(), 2 * third);
    ASSERT_TRUE(a.ok());
    Latch got;
    std::optional<DecodeLease> b;
    // The lease is moved into b so that it outlives the thread and keeps its room taken for the
    // cancellation check. The main thread reads b only after Join, so no lock is needed.
    Thread waiter("decode", [&] {
        auto l = AcquireDecode(Context::Background(), 2 * third);
        if (l.ok()) b.emplace(std::move(*l));
        got.Set();
    });
    // The latch is set only after AcquireDecode returns, so a timeout here means the waiter has
    // not been let in while a holds its room.
    EXPECT_FALSE(got.WaitUntil(MonoAfter(std::chrono::milliseconds(50)))) << "decoded beyond the budget";
    { DecodeLease done = std::move(*a); }
    // The lease was given back in the block just above, when done went out of scope. That must
    // come before Join, as the waiter would otherwise never get its room and Join would not
    // return.
    waiter.Join();
    ASSERT_TRUE(b.has_value());
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error gone;
    // While b holds its lease this request cannot go ahead, so it can end only by cancellation,
    // whether cancel runs before or after the wait begins. gone is read after Join for the same
    // reason as b.
    Thread leaver("decode", [&, c = ctx] { gone = AcquireDecode(c, 2 * kDecodeBudget).error(); });
    cancel();
    leaver.Join();
    EXPECT_EQ(gone, ErrCanceled);
    // Empties the budget. A body of twice the budget is admitted only when nothing else holds
    // room, so without this the next call would block for good.
    b.reset();
    // Alone, a body over the budget goes through.
    EXPECT_TRUE(AcquireDecode(Context::Background(), 2 * kDecodeBudget).ok());
}

}  // namespace
}  // namespace orvo::httpapi
