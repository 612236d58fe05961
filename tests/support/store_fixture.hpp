// A store in a fresh directory for one test, with a plain SQLite connection
// to its file beside it, and a quick way to put dictations in its history.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "support/sqlite_peer.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {

class StoreFixture : public testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();  // the migration lines
        auto opened = Db::open(dir_.path());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened.ok()) << opened.message();
        db_ = opened.value();
        peer_ = std::make_unique<SqlitePeer>(dir_.path() / "quorvel.sqlite");
    }

    TempDir dir_;
    std::shared_ptr<Db> db_;
    std::unique_ptr<SqlitePeer> peer_;
};

// A dictated `cleaned` text (the raw text alike) made in `app` at
// `created_at`; answers its id, or 0 after a failure, which fails the test.
inline std::int64_t add_dictation(Db& db, const std::string& cleaned, const std::optional<std::string>& app,
                                  std::int64_t created_at) {
    NewTranscription row;
    row.created_at = created_at;
    row.raw_text = cleaned;
    row.cleaned_text = cleaned;
    row.app_bundle_id = app;
    row.model = "cloud";
    row.source = "local";
    auto id = db.insert_transcription(row);
    EXPECT_TRUE(id) << id.message();
    return id ? id.value() : 0;
}

}  // namespace quorvel::test
