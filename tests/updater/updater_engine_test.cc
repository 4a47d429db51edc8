#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "update_test_support.h"
#include "updater/appcast.h"
#include "updater/archive_unpack.h"
#include "updater/installation.h"
#include "updater/url_policy.h"
#include "updater/version_compare.h"

namespace lumewell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using namespace lumewell::testing;
using Strings = std::vector<std::string>;
using ::testing::HasSubstr;

// The engine the fixture makes is destroyed before the site's server.
class AppcastEngineTest : public UpdateSite, public ::testing::Test {
 protected:
  void SetUp() override { freshDelegate(); }
  void freshDelegate() {
    delegate = std::make_shared<RecordingDelegate>();
    delegate->feed = server.url("/feeds/appcast.xml");
  }
  void startEngine() { (engine = makeEngine(delegate))->start(); }
  // Runs a check to the end of its cycle.
  void check(bool information = false) {
    startEngine();
    information ? engine->checkForUpdateInformation() : engine->checkForUpdates();
    ASSERT_TRUE(pumpUntil(scheduler, [&] { return delegate->cycleEnded(); }));
  }

  bool untouched() const {
    for (const auto& e : fs::directory_iterator(temp.path() + "/opt"))
      if (e.path().filename() != "lumewell") return false;  // no unpack or previous folder
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(cache, ec))
      if (e.is_regular_file()) return false;
    // (The last refused cases move the executable away.)
    return readFile(prefix + "/bin/lumewell-recorder") != "new build" &&
           readFile(prefix + "/share/data.txt") == "old data" && relaunched.empty();
  }
  void expectError(const std::string& text) const {
    EXPECT_THAT(delegate->lastError.value_or(Error{}).localizedDescription, HasSubstr(text));
  }

  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<AppcastUpdateEngine> engine;
};

TEST_F(AppcastEngineTest, UserCheckInstallsASignedNewerUpdateOnceTheRelaunchIsReleased) {
  publishGood(ArchiveFormat::tarXz);
  delegate->postponeRelaunch = true;
  startEngine();
  engine->checkForUpdates();
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return delegate->calls.size() == 3; }));
  // Released twice, the block installs once; asked again before the swap, the unpacked update
  // is held back there, and another user check is turned away meanwhile.
  delegate->heldRelaunch();
  delegate->heldRelaunch();
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return delegate->calls.size() == 5; }));
  EXPECT_EQ(readFile(prefix + "/bin/lumewell-recorder"), "old build");
  engine->checkForUpdates();
  EXPECT_EQ(delegate->calls.back(), "finish updates error");
  expectError("already being downloaded or installed");
  delegate->calls.resize(5);  // (these five are checked with the rest below)

  delegate->postponeRelaunch = false;
  delegate->heldRelaunch();
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return !relaunched.empty(); }));
  scheduler.runPending();
  // Asked again right before the swap (once more as its release runs it) and the relaunch.
  EXPECT_EQ(delegate->calls,
            (Strings{"found 1.2", "downloaded 1.2", "postpone? 1.2", "willInstall 1.2",
                     "postpone? 1.2", "postpone? 1.2", "postpone? 1.2", "willRelaunch"}));
  EXPECT_EQ(relaunched, Strings{prefix + "/bin/lumewell-recorder"});
  EXPECT_EQ(readFile(prefix + "/bin/lumewell-recorder"), "new build");
  EXPECT_EQ(::access((prefix + "/bin/lumewell-recorder").c_str(), X_OK), 0);  // still runs
  // The old version waits beside it until the new one has started; nothing else is left.
  const std::string previous = previousVersionFolder(prefix);
  EXPECT_EQ(readFile(previous + "/bin/lumewell-recorder"), "old build");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() + "/opt"), {}), 2);
  EXPECT_FALSE(fs::exists(cache + "/lumewell-recorder-1.2.0.archive"));

  // The new version's engine, once started, clears the previous version away.
  engine.reset();
  startEngine();
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return !fs::exists(previous); }));
}

// Refused updates and checks that end early leave the installation, the folder beside it and
// the cache as they were. (The unpack's refusals and feeds that are no XML: their own tests.)
TEST_F(AppcastEngineTest, RefusedUpdatesAndChecksThatEndEarlyChangeNothing) {
  const std::string good = makeArchive(newBuild());
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x01;
  auto offer = [&](const std::string& archive, std::optional<std::string> signature = {}) {
    return [=, this] { publish(archive, signature.value_or(key.signBase64(archive))); };
  };
  auto without = [&](long index) {
    auto entries = newBuild();
    entries.erase(entries.begin() + index);
    return offer(makeArchive(entries));
  };
  auto feed = [&](const std::string& body) {
    return [=, this] { server.serve("/feeds/appcast.xml", body); };
  };
  const std::string archivePath = "/feeds/files/lumewell-1.2.0.tar.gz";
  struct Case {
    const char* error;  // nullptr: the cycle ends without one
    std::function<void()> arrange;
    bool information = false;
    Strings calls = {};  // when given, the whole list: nothing was downloaded
  };
  const Strings failed{"abort", "finish information error"},
      found{"found 1.2", "finish information"},
      refused{"found 1.2", "abort", "finish updates error"};
  const std::vector<Case> cases = {
      {"does not match", offer(tampered, key.signBase64(good))},
      {"signature does not match", offer(good, SigningKey().signBase64(good))},  // another key's
      {"not signed", offer(good, ""), false, refused},
      {"malformed", offer(good, "$INSERT_EDDSA_SIGNATURE"), false, refused},
      {"truncated",
       [&] {
         offer(good)();
         server.serve(archivePath, good.substr(0, good.size() - 100), 100);
       }},
      {"outside its folder",
       offer(makeArchive({file("bin/lumewell-recorder", "x", 0755), file("../../escaped", "x")}))},
      {"does not contain", without(0)},
      // Properly signed, but an older build announced under the newer number.
      {"holds version 0.9, not the version 1.2.0", offer(makeArchive(newBuild("0.9")))},
      {"no valid lumewell-version", without(3)},
      {"not a Lumewell Recorder bundle", without(2)},
      {nullptr,
       feed(appcast({{"1.0.0", "1.0", "same.tar.gz", "5", key.signBase64("b")},
                     {"1.0.0-hotfix", "", "same2.tar.gz", "5", key.signBase64("c")}})),
       false, Strings{"notFound", "finish updates"}},
      {nullptr,
       [&] {
         offer(good)();
         server.redirect("/moved.xml", server.url("/feeds/appcast.xml"));
         delegate->feed = server.url("/moved.xml");
       },
       true, found},
      {"larger than 2 MiB", feed(std::string(10 << 20, ' ') + "<rss/>"), true, failed},
      {"HTTP 404", [&] { delegate->feed = server.url("/nothing.xml"); }, true, failed},
      {"No update feed is configured.", [&] { delegate->feed.reset(); }, true, failed},
      // These change the installation, so they come last. cmake --install --prefix ~/.local:
      // the prefix holds other programs and the user's data.
      {"was not installed as an application bundle (it has no lumewell-bundle marker); it is "
       "updated by its package manager or by reinstalling it, not by the updater.",
       [&] {
         offer(good)();
         fs::remove(prefix + "/lumewell-bundle");
         writeFile(prefix + "/bin/other-program", "someone else's", 0755);
       },
       false, refused},
      {"its lumewell-bundle marker names another application",
       [&] { writeFile(prefix + "/lumewell-bundle", "application=other.App\nlayout=1\n"); }, false,
       refused},
      {"is not an installation of Lumewell Recorder",
       [&] { fs::rename(prefix + "/bin/lumewell-recorder", prefix + "/bin/other"); }, false,
       refused},
      // A build without a key can verify nothing, so it downloads nothing.
      {"This build has no valid update signing key", [&] { publicKey.clear(); }, false, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error != nullptr ? c.error : c.calls.front());
    freshDelegate();
    c.arrange();
    const int fetched = server.requestCount(archivePath);
    check(c.information);
    const std::string ending = c.information ? "finish information" : "finish updates";
    EXPECT_EQ(delegate->calls.back(), c.error != nullptr ? ending + " error" : ending);
    if (c.error != nullptr) expectError(c.error);
    if (!c.calls.empty()) {
      EXPECT_EQ(delegate->calls, c.calls);
      EXPECT_EQ(server.requestCount(archivePath), fetched);
    }
    EXPECT_TRUE(untouched());
    EXPECT_FALSE(fs::exists(temp.path() + "/escaped"));
    engine.reset();
  }
  EXPECT_EQ(readFile(prefix + "/bin/other-program"), "someone else's");
}

// A background download installs at quit without a relaunch, or at once through the block.
class BackgroundUpdate : public AppcastEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackgroundUpdate, ChecksDownloadSilentlyAndInstallAtQuitOrThroughTheBlock) {
  const bool throughBlock = GetParam();
  // The zip wraps the bundle in one top folder: it installs from inside it.
  publishGood(throughBlock ? ArchiveFormat::zip : ArchiveFormat::tarGz);
  startEngine();
  scheduler.advance(1h);
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return delegate->cycleEnded(); }));
  EXPECT_EQ(delegate->calls,
            (Strings{"found 1.2", "downloaded 1.2", "installOnQuit 1.2", "finish background"}));
  EXPECT_EQ(readFile(prefix + "/bin/lumewell-recorder"), "old build");

  // The timer is armed again; the verified download is reused.
  delegate->calls.clear();
  scheduler.advance(24h);
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return delegate->cycleEnded(); }));
  EXPECT_EQ(server.requestCount("/feeds/appcast.xml"), 2);
  EXPECT_EQ(server.requestCount("/feeds/files/lumewell-1.2.0.tar.gz"), 1);

  if (throughBlock) {
    delegate->heldInstall();  // (none: bad_function_call fails the test)
    ASSERT_TRUE(pumpUntil(scheduler, [&] { return !relaunched.empty(); }));
    EXPECT_EQ(delegate->calls.back(), "willRelaunch");
  } else {
    EXPECT_FALSE(engine->installPendingOnQuit());
    EXPECT_TRUE(relaunched.empty());
  }
  EXPECT_EQ(readFile(prefix + "/bin/lumewell-recorder"), "new build");
  EXPECT_FALSE(engine->installPendingOnQuit());  // nothing left
}
INSTANTIATE_TEST_SUITE_P(AtQuitOrThroughTheBlock, BackgroundUpdate, ::testing::Bool());

// (Each format is read by the engine tests: xz by the user check, zip and gzip by the background.)
TEST(ArchiveUnpack, KeepsLinksInsideStripsUnsafeModesAndRefusesWhatWouldEscape) {
  TempDir dir;
  auto err = unpackArchive(bytes(makeArchive({file("top/share/a.txt", "a", 04777),
                                              symlink("top/lib/current", "../share/a.txt")})),
                           dir.path());
  ASSERT_FALSE(err) << err->localizedDescription;
  EXPECT_EQ(readFile(dir.path() + "/top/lib/current"), "a");
  EXPECT_EQ(fileMode(dir.path() + "/top/share/a.txt") & 04002, 0);  // no set-uid, no o+w
  // Nothing is ever written through a link, even one to a folder inside; links that each stay
  // inside may lead out together, in either order.
  // clang-format off
  const std::vector<std::vector<ArchiveEntry>> refused = {
      {file("/etc/evil", "x")}, {file("a/../../evil", "x")}, {symlink("link", "/etc")},
      {symlink("a/link", "../../evil")}, {symlink("inside", "."), file("inside/x", "x")},
      {symlink("d/up", ".."), symlink("esc", "d/up/..")},
      {symlink("esc", "d/up/.."), symlink("d/up", "..")}, {file("twice", "1"), file("twice", "2")},
      {{"hard", "/etc/passwd", ArchiveEntry::Kind::hardlink}}, {}};
  // clang-format on
  for (const auto& bad : refused) {
    TempDir dir;
    EXPECT_TRUE(unpackArchive(bytes(makeArchive(bad)), dir.path()))
        << (bad.empty() ? "<empty>" : bad.back().path);
  }
  EXPECT_TRUE(unpackArchive(bytes("this is not an archive"), dir.path()));
  // Size limits count what the entries declare, not only what is written: one byte and a hole.
  err = unpackArchive(bytes(makeArchive({{"big", "x", ArchiveEntry::Kind::file, 0644, 1 << 20}})),
                      dir.path(), UnpackLimits{.maxTotalBytes = 1000});
  EXPECT_THAT(err.value_or(Error{}).localizedDescription, HasSubstr("more than the allowed size"));
}

// (Bundles that are not ours: the engine's refused cases.)
TEST(Installation, FolderOfTheExecutableAndSharedFoldersAnUpdateMustNotReplace) {
  EXPECT_EQ(*installationFolderOf("/opt/lumewell/bin/lumewell-recorder"), "/opt/lumewell");
  EXPECT_FALSE(installationFolderOf("/opt/lumewell/lumewell-recorder"));
  EXPECT_FALSE(installationFolderOf("/bin/lumewell-recorder"));
  for (const char* shared : {"/", "/usr", "/usr/local", "/opt", "/tmp"})
    EXPECT_THAT(checkUpdatableFolder(shared).value_or(Error{}).localizedDescription,
                HasSubstr("shared folder"))
        << shared;
}

TEST(VersionCompare, FollowsTheAppcastStandardOrder) {
  // Pairs, each strictly ascending; a pre-release comes before its release.
  std::istringstream ascending(
      "1.0<1.0.1 1.0b1<1.0 2.0<10.0 1.0b9<1.0b10 1.0a2<1.0b1 1.0.0<6293 "
      "99999999999999999999<100000000000000000000 1.2.0-beta<1.2.0 1.2.0-beta.2<1.2.0-beta.10 "
      "1.2.0-beta<1.2.0-rc 1.2<1.2.1-rc 1.1.9<1.2.0-alpha");
  for (std::string pair; ascending >> pair;) {
    const std::string older = pair.substr(0, pair.find('<')), newer = pair.substr(older.size() + 1);
    EXPECT_LT(compareVersions(older, newer), 0) << pair;
    EXPECT_GT(compareVersions(newer, older), 0) << pair;
  }
  EXPECT_EQ(compareVersions("01.2", "1.2"), 0);
}

TEST(UrlPolicy, HttpsAnywherePlainHttpOnlyToLoopback) {
  // Hosts as libcurl reads them and connects to them (2130706433 is 127.0.0.1).
  for (const char* ok :
       {"https://updates.example.com/appcast.xml", "http://127.45.3.2/a", "http://LOCALHOST:9/x",
        "http://[::1]:8000/feed.xml", "http://2130706433/a"})
    EXPECT_FALSE(checkFetchPolicy(ok).has_value()) << ok;
  for (const char* refused :
       {"http://128.0.0.1/a", "http://[::2]/a", "http://localhost.example.com/a",
        "http://127.0.0.1.example.com/a", "ftp://127.0.0.1/a", "file:///etc/passwd",
        "https://user:secret@example.com/a", "not a url", "", "http://2130706434.5/a"})
    EXPECT_TRUE(checkFetchPolicy(refused).has_value()) << refused;
  EXPECT_THAT(checkFetchPolicy("http://example.com/a").value_or(Error{}).localizedDescription,
              HasSubstr("HTTPS"));
  // The redirect guard compares schemes in any spelling.
  EXPECT_EQ(urlScheme("HtTpS://example.com/a"), "https");
}

TEST(Appcast, LinuxItemsRelativeUrlsAndDocumentsThatAreNoAppcast) {
  const std::string rss = R"(<rss xmlns:s="http://www.andymatuschak.org/xml-namespaces/sparkle">)";
  auto items = parseAppcast(rss + R"(<channel><item><s:version>3</s:version>
<enclosure url="downloads/app-3.tar.gz" length="12" s:os="linux-x64" s:edSignature=" c2ln "/></item>
<item><s:version>4</s:version><enclosure url="/app-4.zip" s:os="macos"/></item>
<item><enclosure url="/no-version.zip"/></item><item><s:version>5</s:version><enclosure/></item>
<item><s:informationalUpdate/><enclosure url="/info.zip" s:version="6"/></item>
<item><sparkle:version xmlns:sparkle="urn:other">7</sparkle:version><enclosure url="/x"/></item>
<item><s:version>8</s:version><s:channel>beta</s:channel><enclosure url="/beta.zip"/></item>
<item><s:version>9</s:version><enclosure url="/d.patch" s:deltaFrom="3"/></item>
<item><s:version>2</s:version><enclosure url="/p.zip" length="$INSERT_ARCHIVE_LENGTH"/></item>
</channel></rss>)",
                            "http://127.0.0.1:8000/feeds/appcast.xml");
  Strings read;
  for (const AppcastItem& i : items ? *items : std::vector<AppcastItem>{})
    read.push_back(i.versionString + " " + i.fileURL + " " + std::to_string(i.contentLength) + " " +
                   i.edSignature);
  // A placeholder is no length.
  EXPECT_EQ(read, (Strings{"3 http://127.0.0.1:8000/feeds/downloads/app-3.tar.gz 12 c2ln",
                           "2 http://127.0.0.1:8000/p.zip 0 "}));

  for (const char* bad : {"", "not xml at all", "<html><body/></html>", "<rss><unclosed></rss>"})
    EXPECT_FALSE(parseAppcast(bad, "https://x.example/a.xml")) << bad;
  // Deep nesting is no danger to the parser or to the namespace scan.
  std::string deep = rss, close;
  for (int i = 0; i < 300000; ++i) deep += "<a>", close += "</a>";
  auto nested = parseAppcast(deep + close + "<channel/></rss>", "https://x.example/a.xml");
  EXPECT_TRUE(nested && nested->empty());
}

}  // namespace
}  // namespace lumewell::updater
