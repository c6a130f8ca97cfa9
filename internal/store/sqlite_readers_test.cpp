#include <gtest/gtest.h>

#include "base/tempdir_test.h"
#include "store/fixture_test.h"

namespace orvo::store {
namespace {

std::shared_ptr<Store> openMigrated(const std::string& dsn) {
    auto s = Open(bg(), "sqlite", dsn, nullptr, nullptr);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return nullptr;
    Error e = (*s)->Migrate(bg());
    EXPECT_FALSE(e) << e.message();
    return *s;
}

Result<Device> create(Store& st, std::string name) {
    Device d;
    d.Name = std::move(name);
    d.Kind = "network";
    d.Enabled = true;
    if (Error e = st.CreateDevice(bg(), d)) return e;
    return d;
}

// A read must not wait for a write transaction that is still open (the
// poller's, say): it sees what was committed before, and a write once
// committed shows in the next read. A read of the transaction's own store
// sees its uncommitted writes.
TEST(SqliteReaders, ReadsRunBesideAnOpenWrite) {
    testing::TempDir tmp("orvo-readers-");
    auto st = openMigrated(tmp.path() + "/inventory.db");
    ASSERT_TRUE(st);
    auto a = create(*st, "alpha");
    ASSERT_TRUE(a.ok()) << a.error().message();
    std::string bSlug;
    ASSERT_OK(st->WithTx(bg(), [&](Store& tx) -> Error {
        auto b = create(tx, "beta");
        if (!b) return b.error();
        bSlug = b->Slug;
        auto own = tx.GetDeviceBySlug(bg(), bSlug);
        EXPECT_TRUE(own.ok()) << "the transaction's own write: " << own.error().message();
        // With the one writer serving reads, this read would wait for
        // the transaction it runs in: the deadline ends it.
        auto [ctx, cancel] = WithTimeout(bg(), 20 * kSecond);
        CancelOnExit done(cancel);
        auto page = st->ListDevices(ctx, {}, {0, 10});
        EXPECT_TRUE(page.ok()) << page.error().message();
        if (page.ok()) {
            EXPECT_EQ(page->Total, 1);
            EXPECT_EQ(page->Items.size(), 1u);
            if (!page->Items.empty()) {
                EXPECT_EQ(page->Items[0].Slug, a->Slug);
            }
        }
        auto counts = st->InterfaceCounts(ctx, {a->ID});
        EXPECT_TRUE(counts.ok()) << counts.error().message();
        auto missing = st->GetDeviceBySlug(ctx, bSlug);
        EXPECT_TRUE(Is(missing.error(), ErrNotFound)) << "an uncommitted device was read";
        return {};
    }));
    auto b = st->GetDeviceBySlug(bg(), bSlug);
    ASSERT_TRUE(b.ok()) << "a committed device was not read: " << b.error().message();
    auto page = st->ListDevices(bg(), {}, {0, 10});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->Total, 2);
    EXPECT_OK(st->Close());
}

// Databases that cannot have readers beside the writer (one in memory, a
// DSN that a read-only connection refuses) read through the writer, and
// see what it wrote.
TEST(SqliteReaders, WithoutReadersTheWriterServesReads) {
    testing::TempDir tmp("orvo-readers-");
    for (const std::string& dsn : {std::string("file::memory:"), "file:" + tmp.path() + "/rwc.db?mode=rwc",
                                   tmp.path() + "/delete.db?_pragma=journal_mode(DELETE)&_pragma=busy_timeout(5000)"}) {
        SCOPED_TRACE(dsn);
        auto st = openMigrated(dsn);
        ASSERT_TRUE(st);
        auto d = create(*st, "gamma");
        ASSERT_TRUE(d.ok()) << d.error().message();
        auto got = st->GetDeviceBySlug(bg(), d->Slug);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->Name, "gamma");
        auto page = st->ListDevices(bg(), {}, {0, 10});
        ASSERT_TRUE(page.ok()) << page.error().message();
        EXPECT_EQ(page->Total, 1);
        EXPECT_OK(st->Close());
    }
}

}  // namespace
}  // namespace orvo::store
