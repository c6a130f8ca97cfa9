// Identity reviews: the open ones, and closing one (merge or keep both).
#include <charconv>

#include "api/internal.h"
#include "api/views.h"

namespace orvo::api {

namespace {

// Serves the open identity reviews page by page and closes a single one on request. Both handlers
// build their answer with reviewView, which decodes the JSON text that a stored review keeps for
// its candidates and evidence. Closing a review first checks the request against the stored row
// and works out which interfaces lose. It then retires those, marks the review resolved and
// appends the audit entry inside one transaction. The interfaces a merge may act on come from
// reviewIfaceIDs and can be more than the candidates shown in the answer.
struct ReviewCandidate {
    static constexpr const char* kSchemaName = "ReviewCandidate";
    std::string IfaceID, IfName;
    std::optional<double> Score;
    static void Describe(httpapi::Fields<ReviewCandidate>& f) {
        f.Field("iface_id", &ReviewCandidate::IfaceID).Doc("Interface ULID.");
        f.Field("ifname", &ReviewCandidate::IfName).OmitEmpty();
        f.Field("score", &ReviewCandidate::Score).OmitEmpty();
    }
};

struct IdentityReview {
    static constexpr const char* kSchemaName = "IdentityReview";
    std::string ID, Kind;
    DeviceRef Device;
    std::vector<ReviewCandidate> Candidates;
    std::vector<std::string> Evidence;
    Time CreatedAt;
    static void Describe(httpapi::Fields<IdentityReview>& f) {
        f.Field("id", &IdentityReview::ID).Doc("Opaque review identifier.");
        f.Field("kind", &IdentityReview::Kind).Enum({"ambiguous_match", "hardware_replaced", "reattach_candidate"});
        f.Field("device", &IdentityReview::Device);
        f.Field("candidates", &IdentityReview::Candidates);
        f.Field("evidence", &IdentityReview::Evidence).Doc("What the matcher saw, as key: value lines.");
        f.Field("created_at", &IdentityReview::CreatedAt);
    }
};

// A named array, because the page type takes its schema name as a template argument and a string
// literal can't be one.
inline constexpr char kIdentityReviewListName[] = "IdentityReviewList";
using IdentityReviewList = PageOf<IdentityReview, kIdentityReviewListName>;

struct pageInput {
    int64_t Page = 1, PerPage = 100;
    static void Describe(httpapi::Fields<pageInput>& f) { paging(f, &pageInput::Page, &pageInput::PerPage); }
};

struct ResolveBody {
    static constexpr const char* kSchemaName = "ResolveBody";
    std::string Action;
    // Missing and empty count as the same: the handler reads both as "", which a merge refuses
    // with 422.
    std::optional<std::string> Keep;
    static void Describe(httpapi::Fields<ResolveBody>& f) {
        f.Field("action", &ResolveBody::Action)
            .Required()
            .Enum({"merge", "keep_both"})
            .Doc(
                "merge: keep one interface and retire the others. keep_both: close the review and leave every row as it "
                "is.");
        f.Field("keep", &ResolveBody::Keep)
            .OmitEmpty()
            .Doc("With merge: the interface ULID to keep; it must be one of the review's candidates.");
    }
};

struct resolveInput {
    std::string ID;
    ResolveBody Body;
    static void Describe(httpapi::Fields<resolveInput>& f) {
        f.Path("id", &resolveInput::ID).Doc("Review identifier.");
        f.Body(&resolveInput::Body);
    }
};

// Decodes the stored candidates, in their stored order. Another kind of review, or text that is
// not a JSON array, gives an empty list. Entries that are not objects are dropped, but an object
// without a string id stays, with IfaceID empty: [{"id":"A"},7,{"ifname":"eth1"}] gives two
// candidates, the second one known only by its name.
std::vector<ReviewCandidate> reviewCandidates(const store::IdentityReview& r) {
    std::vector<ReviewCandidate> out;
    if (r.Kind != "ambiguous_match") return out;
    // With false as the last argument malformed text gives a discarded value instead of an
    // exception, and the array check then turns it away.
    json j = json::parse(r.Candidates, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& c : j) {
        if (!c.is_object()) continue;
        ReviewCandidate rc;
        if (auto it = c.find("id"); it != c.end() && it->is_string()) rc.IfaceID = it->get<std::string>();
        if (auto it = c.find("ifname"); it != c.end() && it->is_string()) rc.IfName = it->get<std::string>();
        out.push_back(std::move(rc));
    }
    return out;
}

// Turns a JSON object into one line per key: {"b":2,"a":"x"} gives "a: x" and then "b: 2". Text
// that is anything else, malformed JSON or an array included, is passed on whole as a single line,
// and empty text gives no lines.
std::vector<std::string> evidenceLines(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        if (text.empty()) return {};
        return {text};
    }
    std::vector<std::string> out;
    // nlohmann's object keeps keys sorted in byte order.
    for (const auto& [k, v] : j.items()) {
        // Strings are taken without their JSON quotes; other values, nested ones too, are written
        // as JSON.
        if (v.is_string())
            out.push_back(k + ": " + v.get<std::string>());
        else {
            JsonWriter w;
            httpapi::writeJSON(w, v);
            out.push_back(k + ": " + w.Take());
        }
    }
    return out;
}

// The interfaces a merge chooses among: the candidates first, then each new_id under the
// evidence's "found" that is not yet listed. Candidates A and B with found new_ids B and C give A,
// B, C.
std::vector<std::string> reviewIfaceIDs(const store::IdentityReview& r) {
    std::vector<std::string> ids;
    for (const auto& c : reviewCandidates(r)) ids.push_back(c.IfaceID);
    if (r.Kind != "ambiguous_match") return ids;
    json ev = json::parse(r.Evidence, nullptr, false);
    // The order of the tests matters: indexing with a key throws on a value such as an array, and
    // on an object without that key it would insert a null.
    if (!ev.is_object() || !ev.contains("found") || !ev["found"].is_array()) return ids;
    for (const auto& f : ev["found"]) {
        if (!f.is_object()) continue;
        auto it = f.find("new_id");
        if (it == f.end() || !it->is_string()) continue;
        std::string id = it->get<std::string>();
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// Returns the store's error untouched; both callers pass it through storeErr.
Result<IdentityReview> reviewView(store::Store& st, const Context& ctx, const store::IdentityReview& r) {
    IdentityReview v;
    v.ID = std::to_string(r.ID);
    v.Kind = r.Kind;
    v.CreatedAt = r.CreatedAt.UTC();
    v.Candidates = reviewCandidates(r);
    v.Evidence = evidenceLines(r.Evidence);
    // A review without a device keeps the default DeviceRef. With one, each review costs a device
    // lookup of its own, also when a whole page is listed.
    if (r.DeviceID) {
        auto d = st.GetDeviceByID(ctx, *r.DeviceID);
        if (!d) return d.error();
        v.Device = {d->Slug, d->Name};
    }
    return v;
}

// An empty list is written as null, not [], so the audit entry of a keep_both has "retired": null.
void stringList(JsonWriter& w, const std::vector<std::string>& v) {
    if (v.empty()) {
        w.Null();
        return;
    }
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
}

}  // namespace

// The handlers hold s by reference, so the server must outlive the API they are registered on.
void registerReviews(httpapi::API& api, server& s) {
    httpapi::Register<pageInput, IdentityReviewList>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/identity-reviews",
         .OperationID = "list-identity-reviews",
         .Summary = "Open identity reviews, oldest first",
         .Tags = {"devices"}},
        [&s](httpapi::OpContext& c, pageInput& in) -> Result<IdentityReviewList> {
            auto pp = pageOf(in.Page, in.PerPage);
            if (!pp) return pp.error();
            auto page = s.deps.Store->ListOpenIdentityReviews(c.Ctx, {pp->offset, pp->limit});
            if (!page) return s.storeErr(page.error());
            IdentityReviewList out;
            out.Page = pp->pageNo;
            out.PerPage = pp->limit;
            out.Total = page->Total;
            for (const auto& r : page->Items) {
                auto v = reviewView(*s.deps.Store, c.Ctx, r);
                if (!v) return s.storeErr(v.error());
                out.Items.push_back(std::move(*v));
            }
            return out;
        });
    httpapi::Register<resolveInput, IdentityReview>(
        api,
        {.Method = "POST",
         .Path = "/api/v1/identity-reviews/{id}/resolve",
         .OperationID = "resolve-identity-review",
         .Summary = "Resolve an identity review",
         .Description = "merge keeps the chosen interface ID and retires the other rows of the review (their history "
                        "stays in the metric store under their own IDs). keep_both closes the review without changing "
                        "any row. Both are audited.",
         .Tags = {"devices"},
         .Errors = {404, 409, 422}},
        [&s](httpapi::OpContext& c, resolveInput& in) -> Result<IdentityReview> {
            int64_t id = 0;
            auto rc = std::from_chars(in.ID.data(), in.ID.data() + in.ID.size(), id);
            // from_chars stops at the first character that doesn't fit, so the end pointer is
            // compared too: "12x" would otherwise resolve review 12. Empty and overflowing ids
            // fail through ec.
            if (rc.ec != std::errc() || rc.ptr != in.ID.data() + in.ID.size()) return newProblem(404, "not found");
            auto& st = *s.deps.Store;
            auto r = st.GetIdentityReview(c.Ctx, id);
            if (!r) return s.storeErr(r.error());
            if (r->ResolvedAt) return newProblem(409, "review already resolved");
            const std::string keep = in.Body.Keep.value_or("");
            std::vector<std::string> ids = reviewIfaceIDs(*r), losers;
            if (in.Body.Action == "merge") {
                if (r->Kind != "ambiguous_match")
                    return newProblem(422, "merge applies to ambiguous_match reviews; use keep_both to close a " +
                                               r->Kind + " review");
                if (keep.empty()) return newProblem(422, "merge needs keep: the interface ID to keep");
                // Without this check an unknown keep would match none of the ids, and the loop
                // below would make every interface a loser.
                if (std::find(ids.begin(), ids.end(), keep) == ids.end())
                    return newProblem(422, "keep " + keep + " is not one of this review's interfaces");
                // With ids A, B, C and keep B the losers are A and C. For keep_both the list stays
                // empty, so the transaction retires nothing.
                for (const auto& i : ids)
                    if (i != keep) losers.push_back(i);
            }
            Error err = st.WithTx(c.Ctx, [&](store::Store& tx) -> Error {
                // Discovery applies to the device under the same lock: one that
                // had read the interfaces before this commit would write the
                // retired ones back as live.
                if (r->DeviceID)
                    if (auto d = tx.LockDevice(c.Ctx, *r->DeviceID); !d && !Is(d.error(), store::ErrNotFound))
                        return d.error();
                // What this call itself retires, which can be fewer than the losers.
                std::vector<std::string> retired;
                for (const auto& l : losers) {
                    auto i = tx.GetInterface(c.Ctx, l);
                    if (!i) return i.error();
                    // An interface that was retired earlier is neither retired again nor named in
                    // the audit entry.
                    if (i->RetiredAt) continue;
                    if (Error e = tx.RetireInterface(c.Ctx, l)) return e;
                    retired.push_back(l);
                }
                if (Error e = tx.ResolveIdentityReview(c.Ctx, id, "anonymous")) return e;
                // The audit entry's two states. Merging A, B, C into B when C was already retired
                // gives interfaces A, B, C before, and kept B with retired A after.
                JsonWriter before, after;
                before.BeginObject().Key("interfaces");
                stringList(before, ids);
                before.Key("kind").String(r->Kind).EndObject();
                after.BeginObject().Key("kept").String(keep).Key("retired");
                stringList(after, retired);
                after.EndObject();
                return tx.AppendAudit(c.Ctx, "anonymous", "identity_review." + in.Body.Action,
                                      "identity_review:" + std::to_string(id), before.Take(), after.Take());
            });
            if (err) return s.storeErr(err);
            // Built from the row read before the transaction, which will do because the view has
            // no field for the resolution.
            auto v = reviewView(st, c.Ctx, *r);
            if (!v) return s.storeErr(v.error());
            return *v;
        });
}

}  // namespace orvo::api
