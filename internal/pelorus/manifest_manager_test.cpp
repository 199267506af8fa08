/*
 * Tests the manifest store against real files in a temporary folder. A manual clock fixes the
 * signed timestamps, and a freshly generated key pair is written as key.pem. The cases cover the
 * default manifest for a missing file, key and parse failures at start, fresh signing per request,
 * and failed reloads and writes that leave the manifest in service unchanged. They also cover
 * concurrent signing beside writers, including a reload held up on a FIFO.
 */
#include "internal/pelorus/manifest_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/manifest/verify.h"
#include "testing/manifest_keys.h"
#include "testing/temp_dir.h"

namespace orvane::pelorus {
namespace {

using manifest::Manifest;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// A fixed clock time in seconds; every signed copy must carry exactly this timestamp.
constexpr int64_t kNow = 1778669012;

class ManifestManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder and key pair. The releases folder is not created here, so New
  // meets it missing unless a test writes into it.
  ManifestManagerTest() : clock_(base::TimePoint(std::chrono::seconds(kNow))) {
    keys_ = orvane::testing::keys::Generate();
    WriteTestFile(dir_ / "key.pem", orvane::testing::keys::Pem(keys_.privateKey));
  }

  std::filesystem::path Releases() const { return dir_ / "releases"; }

  // Returns null after recording a failure, so callers assert on the result before using it.
  std::unique_ptr<ManifestManager> Make() {
    auto m = ManifestManager::New(Releases(), dir_ / "key.pem", clock_);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  void ExpectVerifies(const Manifest& m) {
    auto r = manifest::VerifyManifest(m, keys_.publicKey, 1, clock_);
    EXPECT_TRUE(r) << r.error().Message();
  }

  // A manifest that differs from the default in the fields the tests compare. Its rollout of 10
  // makes later changes visible.
  static Manifest Release() {
    Manifest m;
    m.version = "1.5.0";
    m.build = 150;
    m.releaseDate = "2026-05-01T09:00:00+03:00";
    m.minLauncherVersion = "1.0.0";
    m.rolloutPercentage = 10;
    m.files =
        manifest::FileMap{{"app.zip", {"https://r/releases/app.zip", std::string(64, 'a'), 3}}};
    m.configSchemaVersion = 2;
    return m;
  }

  TempDir dir_;
  base::ManualClock clock_;
  orvane::testing::keys::KeyPair keys_;
};

TEST_F(ManifestManagerTest, MissingFileGivesTheDefaultManifestWrittenToANewFolder) {
  auto manager = Make();
  ASSERT_TRUE(manager);
  auto stored = ReadTestFile(Releases() / "manifest.json");
  auto parsed = manifest::ParseManifest(stored);
  ASSERT_TRUE(parsed) << stored;
  EXPECT_EQ(parsed->version, "1.0.0");
  EXPECT_EQ(parsed->build, 1);
  EXPECT_EQ(parsed->releaseDate, base::FormatRFC3339(clock_.Now()));
  EXPECT_EQ(parsed->minLauncherVersion, "1.0.0");
  EXPECT_EQ(parsed->rolloutPercentage, 100);
  EXPECT_EQ(parsed->files, manifest::FileMap{});
  EXPECT_EQ(parsed->changelog, manifest::Changelog{});
  EXPECT_EQ(parsed->configSchemaVersion, 1);
  // The file is exactly the indented encoding of its own parse, with no trailing line end.
  EXPECT_EQ(stored, manifest::EncodeManifest(*parsed, base::JsonWriter::Layout::kIndented));
  EXPECT_NE(stored.back(), '\n');
  // Masking with 0777 drops the file-type bits, leaving the modes set by SaveManifest and
  // MakeDirs.
  struct stat st {};
  ASSERT_EQ(::stat((Releases() / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Releases().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto served = manager->GetSignedManifest();
  ASSERT_TRUE(served);
  ExpectVerifies(*served);
  EXPECT_FALSE(served->IsValid());  // names no file: launchers refuse it
}

TEST_F(ManifestManagerTest, KeyProblemsStopTheStart) {
  auto pair = orvane::testing::keys::Generate();
  // A PEM of only the first 32 bytes of a private key, and text that is no key at all, must fail
  // with the same message.
  const std::pair<std::string, std::string> cases[] = {
      {orvane::testing::keys::Pem(Bytes(pair.privateKey.begin(), pair.privateKey.begin() + 32)),
       "failed to load private key: invalid private key"},
      {"not a key", "failed to load private key: invalid private key"},
  };
  for (const auto& [text, want] : cases) {
    WriteTestFile(dir_ / "bad.pem", text);
    auto m = ManifestManager::New(Releases(), dir_ / "bad.pem", clock_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), want);
  }
  auto missing = ManifestManager::New(Releases(), dir_ / "none.pem", clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with(
      "failed to load private key: failed to read private key file: open "));
  // New reads the key before the manifest, so a bad key leaves no releases folder behind.
  EXPECT_FALSE(std::filesystem::exists(Releases()));  // nothing was written
}

TEST_F(ManifestManagerTest, BrokenManifestStopsTheStart) {
  WriteTestFile(Releases() / "manifest.json", "{\"version\": ");
  auto m = ManifestManager::New(Releases(), dir_ / "key.pem", clock_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("failed to parse manifest: ")) << m.error().Message();
}

TEST_F(ManifestManagerTest, EveryCopyIsSignedAfreshAndStoredValuesAreKept) {
  Manifest release = Release();
  release.timestamp = 12345;
  release.nonce = "stored-nonce-0123456789";
  release.signature = "stored-signature";
  WriteTestFile(Releases() / "manifest.json",
                manifest::EncodeManifest(release, base::JsonWriter::Layout::kIndented));
  auto manager = Make();
  ASSERT_TRUE(manager);

  // The manual clock does not move between the two calls. Equal timestamps with different nonces
  // and signatures show that each copy is signed afresh.
  auto a = manager->GetSignedManifest();
  auto b = manager->GetSignedManifest();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->timestamp, kNow);
  EXPECT_EQ(b->timestamp, kNow);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_NE(a->nonce, release.nonce);
  ExpectVerifies(*a);
  ExpectVerifies(*b);
  // Restoring the stored timestamp, nonce and signature must give the stored manifest, which shows
  // signing changed nothing else.
  Manifest content = *a;
  content.timestamp = release.timestamp;
  content.nonce = release.nonce;
  content.signature = release.signature;
  EXPECT_EQ(content, release);

  // The next write of the file keeps the stored values as they were read.
  ASSERT_TRUE(manager->UpdateRollout(25));
  Manifest expected = release;
  expected.rolloutPercentage = 25;
  EXPECT_EQ(ReadTestFile(Releases() / "manifest.json"),
            manifest::EncodeManifest(expected, base::JsonWriter::Layout::kIndented));
  auto c = manager->GetSignedManifest();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rolloutPercentage, 25);
  ExpectVerifies(*c);
}

TEST_F(ManifestManagerTest, FailedReloadKeepsTheManifestInService) {
  WriteTestFile(Releases() / "manifest.json", manifest::EncodeManifest(Release()));
  auto manager = Make();
  ASSERT_TRUE(manager);

  // Three failures follow: unparsable text; a folder at the file's path, so the read fails; and a
  // file where the releases folder was, so the default cannot be written. Each leaves Release() in
  // service.
  WriteTestFile(Releases() / "manifest.json", "not json");
  auto r = manager->Reload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to parse manifest: "));
  EXPECT_EQ(manager->Current(), Release());

  std::filesystem::remove(Releases() / "manifest.json");
  std::filesystem::create_directory(Releases() / "manifest.json");
  r = manager->Reload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read manifest: ")) << r.error().Message();
  EXPECT_EQ(manager->Current(), Release());

  // A missing file whose default cannot be written (the folder is now a regular file).
  std::filesystem::remove_all(Releases());
  WriteTestFile(Releases(), "a file where the folder was");
  r = manager->Reload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to create releases directory: "))
      << r.error().Message();
  EXPECT_EQ(manager->Current(), Release());
}

// New finds no file and writes the default. Reload then takes the written file, and after that
// file is removed it writes the default again.
TEST_F(ManifestManagerTest, ReloadTakesTheNewFileAndMissingFileTheDefault) {
  auto manager = Make();
  ASSERT_TRUE(manager);
  WriteTestFile(Releases() / "manifest.json", manifest::EncodeManifest(Release()));
  ASSERT_TRUE(manager->Reload());
  EXPECT_EQ(manager->Current(), Release());
  std::filesystem::remove(Releases() / "manifest.json");
  ASSERT_TRUE(manager->Reload());
  EXPECT_EQ(manager->Current()->version, "1.0.0");
  EXPECT_TRUE(std::filesystem::exists(Releases() / "manifest.json"));
}

TEST_F(ManifestManagerTest, FailedRolloutWriteChangesNothing) {
  WriteTestFile(Releases() / "manifest.json", manifest::EncodeManifest(Release()));
  auto manager = Make();
  ASSERT_TRUE(manager);
  std::filesystem::remove(Releases() / "manifest.json");
  // A non-empty folder at the file's path makes the atomic replacement fail, so the rollout must
  // stay 10 in memory and in served copies.
  std::filesystem::create_directories(Releases() / "manifest.json" / "x");  // rename fails
  auto r = manager->UpdateRollout(80);
  ASSERT_FALSE(r);
  EXPECT_EQ(manager->Current()->rolloutPercentage, 10);
  auto served = manager->GetSignedManifest();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->rolloutPercentage, 10);
}

TEST_F(ManifestManagerTest, SigningRunsBesideRolloutChanges) {
  WriteTestFile(Releases() / "manifest.json", manifest::EncodeManifest(Release()));
  auto manager = Make();
  ASSERT_TRUE(manager);
  // Counts failed signings, failed verifications, unexpected rollouts and failed writes across all
  // threads.
  std::atomic<int> bad = 0;
  {
    // The jthreads join when the vector leaves this block, so the checks below run only after
    // every thread has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto m = manager->GetSignedManifest();
          if (!m || !manifest::VerifyManifest(*m, keys_.publicKey, 1, clock_) ||
              (m->rolloutPercentage != 10 && m->rolloutPercentage % 7 != 0)) {
            ++bad;
          }
        }
      });
    }
    threads.emplace_back([&] {
      // Sets fifteen values, 0, 7, ..., 98. 98 is the last one not above 100, which the final
      // check expects.
      for (int p = 0; p <= 100; p += 7) {
        if (!manager->UpdateRollout(p)) ++bad;
      }
    });
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(manager->Current()->rolloutPercentage, 98);
}

// A reload that waits for its file (here a FIFO that nobody writes yet) holds up neither
// signing nor Current; a rollout change waits for it, and comes after it.
TEST_F(ManifestManagerTest, SigningNeverWaitsForAWriterAndWritersTakeTurns) {
  WriteTestFile(Releases() / "manifest.json", manifest::EncodeManifest(Release()));
  auto manager = Make();
  ASSERT_TRUE(manager);
  const auto path = Releases() / "manifest.json";
  std::filesystem::remove(path);
  // The path becomes a FIFO, so the reload's read blocks until a writer supplies data and closes
  // its end.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto reload = std::async(std::launch::async, [&] { return manager->Reload(); });
  // Opening the FIFO for writing returns once the reload has opened it for reading: from then
  // on the reload waits inside, holding the writer lock.
  base::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());

  auto signing = std::async(std::launch::async, [&] { return manager->GetSignedManifest(); });
  // The 30-second wait only guards against a hang. Signing must finish while the reload still
  // holds writeMu_.
  ASSERT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto signedNow = signing.get();
  ASSERT_TRUE(signedNow) << signedNow.error().Message();
  ExpectVerifies(*signedNow);
  EXPECT_EQ(signedNow->rolloutPercentage, 10);
  auto current = std::async(std::launch::async, [&] { return manager->Current(); });
  ASSERT_EQ(current.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(current.get(), Release());

  auto rollout = std::async(std::launch::async, [&] { return manager->UpdateRollout(40); });
  // UpdateRollout waits on writeMu_, which the blocked reload holds, so it has not finished after
  // 50 ms.
  EXPECT_EQ(rollout.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Manifest reloaded = Release();
  reloaded.version = "1.5.1";
  const std::string text = manifest::EncodeManifest(reloaded);
  // Closing the writer after this gives the reload end of input. The reload then parses the
  // reloaded manifest and releases the lock to the rollout.
  ASSERT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  writer.reset();
  auto r = reload.get();
  ASSERT_TRUE(r) << r.error().Message();
  auto rolled = rollout.get();
  ASSERT_TRUE(rolled) << rolled.error().Message();
  // The rollout change was made to the reloaded manifest, in memory and in the file.
  Manifest expected = reloaded;
  expected.rolloutPercentage = 40;
  EXPECT_EQ(manager->Current(), expected);
  // The rollout writes the file in the indented layout, while the FIFO text was encoded without a
  // layout argument.
  EXPECT_EQ(ReadTestFile(path),
            manifest::EncodeManifest(expected, base::JsonWriter::Layout::kIndented));
}

}  // namespace
}  // namespace orvane::pelorus
