#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>

#include "support/test_files.h"
#include "update_test_support.h"
#include "updater/appcast.h"
#include "updater/signature.h"
#include "updater/url_policy.h"
#include "updater/version_compare.h"

namespace lumewell::updater {
namespace {

using lumewell::testing::readFile;

TEST(VersionCompare, FollowsTheAppcastStandardOrder) {
  // Pairs, each strictly ascending; a pre-release comes before its release.
  std::istringstream ascending(
      "1.0<1.0.1 1.0b1<1.0 2.0<10.0 1.0b9<1.0b10 1.0a2<1.0b1 1.0<1.1 6293<7048 "
      "1.0.0<6293 0.9.9<1.0.0 1.0rc1<1.0 1.9<1.10 "
      "99999999999999999999<100000000000000000000 1.2.0-beta<1.2.0 "
      "1.2.0-beta.2<1.2.0-beta.10 1.2.0-beta<1.2.0-rc 1.2-3<1.2-9 1.2<1.2.1-rc "
      "1.1.9<1.2.0-alpha");
  for (std::string pair; ascending >> pair;) {
    const std::string older = pair.substr(0, pair.find('<')), newer = pair.substr(older.size() + 1);
    EXPECT_LT(compareVersions(older, newer), 0) << pair;
    EXPECT_GT(compareVersions(newer, older), 0) << pair;
  }
  EXPECT_EQ(compareVersions("1.0", "1.0"), 0);
  EXPECT_EQ(compareVersions("01.2", "1.2"), 0);
  EXPECT_EQ(compareVersions("1.2.0-beta", "1.2.0-beta"), 0);
}

TEST(UrlPolicy, HttpsAnywherePlainHttpOnlyToLoopback) {
  for (const char* ok : {"https://updates.example.com/appcast.xml", "http://127.0.0.1:8080/a",
                         "http://127.45.3.2/a", "http://localhost/feed", "http://LOCALHOST:9/x",
                         "http://[::1]:8000/feed.xml", "HTTPS://example.com/x"}) {
    EXPECT_FALSE(checkFetchPolicy(ok).has_value()) << ok;
  }
  for (const char* refused :
       {"http://example.com/appcast.xml", "http://128.0.0.1/a", "http://10.0.0.1/a",
        "http://[::2]/a", "http://localhost.example.com/a", "http://127.0.0.1.example.com/a",
        "ftp://127.0.0.1/a", "file:///etc/passwd", "https://user:secret@example.com/a", "not a url",
        ""}) {
    auto err = checkFetchPolicy(refused);
    ASSERT_TRUE(err.has_value()) << refused;
    EXPECT_FALSE(err->localizedDescription.empty());
  }
  // The host is judged as libcurl reads it, which is where libcurl then connects.
  EXPECT_FALSE(checkFetchPolicy("http://2130706433/a").has_value());
  EXPECT_TRUE(checkFetchPolicy("http://2130706434.5/a").has_value());
  EXPECT_NE(checkFetchPolicy("http://example.com/a")->localizedDescription.find("HTTPS"),
            std::string::npos);
  // The redirect guard compares schemes in any spelling.
  EXPECT_EQ(urlScheme("HtTpS://example.com/a"), "https");
  EXPECT_EQ(urlScheme("HTTP://127.0.0.1/a"), "http");

  EXPECT_EQ(*resolveUrl("https://h.example/feeds/appcast.xml", "files/app-2.tar.gz"),
            "https://h.example/feeds/files/app-2.tar.gz");
  EXPECT_EQ(*resolveUrl("https://h.example/feeds/appcast.xml", "/top.zip"),
            "https://h.example/top.zip");
  EXPECT_EQ(*resolveUrl("https://h.example/feeds/appcast.xml", "https://cdn.example/x%20y.zip"),
            "https://cdn.example/x%20y.zip");

  EXPECT_EQ(urlScheme("http://example.com/feed.xml"), "http");  // refused later, at fetch time
  for (const char* notAbsolute : {"not a url", "feed.xml", "https://", ""}) {
    EXPECT_EQ(urlScheme(notAbsolute), "") << notAbsolute;
  }
}

TEST(Signature, AcceptsOnlyTheKeysOwnSignatureOverTheExactBytes) {
  testing::SigningKey key, other;
  const std::string data = "archive bytes";
  const std::string good = key.signBase64(data);
  EXPECT_FALSE(verifyEd25519(key.publicKeyBase64(), good, testing::bytes(data)));
  EXPECT_TRUE(verifyEd25519(key.publicKeyBase64(), good, testing::bytes(data + "x")));
  // A build without a key installs nothing.
  const std::vector<std::array<std::string, 3>> refused = {
      {other.publicKeyBase64(), good, "does not match"},
      {key.publicKeyBase64(), "", "not signed"},
      {key.publicKeyBase64(), "...", "malformed"},
      {"", good, "no valid update signing key"}};
  for (const auto& [publicKey, signature, text] : refused) {
    auto err = verifyEd25519(publicKey, signature, testing::bytes(data));
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err->localizedDescription.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(decodeBase64("aGVs\nbG8="), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  for (const char* bad : {"aGVsbG8=x", "a", "$INSERT_EDDSA_SIGNATURE"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

std::vector<std::string> versions(const std::vector<AppcastItem>& items) {
  std::vector<std::string> v;
  for (const auto& i : items) v.push_back(i.versionString);
  return v;
}

// Real feeds (tests/fixtures/appcasts): named channels, another OS, delta-only and
// informational items, items without an archive, another namespace prefix and macOS-only
// limits are all handled as on a Linux default-channel client.
TEST(Appcast, RealFeedsParseAndTheBestLinuxDefaultChannelItemIsChosen) {
  using V = std::vector<std::string>;
  struct Case {
    const char* fixture;
    V versions;  // empty: not compared
    const char* running;
    const char* bestVersion;
  };
  const std::vector<Case> cases = {
      {"monitorcontrol-appcast.xml",
       {"6293", "6443", "6632", "6851", "6941", "6965", "7034", "7048"},
       "6900",
       "7048"},
      {"monitorcontrol-appcast2.xml", {}, "1.0.0", nullptr},
      // 241 is the highest by the standard comparison, though it is displayed as 1.4.
      {"sparkle-SampleAppcast.xml", {"2.0", "1.5", "241"}, "1.0", "241"},
      {"sparkle-testappcast.xml", {"2.0", "3.0", "4.0", "5.0"}, "1.0", nullptr},
      {"sparkle-testappcast_channels.xml", {"2.0"}, "1.0", nullptr},
      {"sparkle-testappcast_info_updates.xml", {"2.0"}, "1.0", nullptr},
      {"sparkle-testnamespaces.xml", {"3.0", "2.0"}, "1.0", nullptr},
      {"sparkle-sparkletestcast.xml", {"2.0"}, "1.0", nullptr},
      {"sparkle-site-sparkletestcast-signed.xml", {}, "1.0", "3.0"},
      {"sparkle-testappcast_minimumAutoupdateVersion.xml", {"3.0", "2.0"}, "1.0", nullptr},
      {"sparkle-testappcast_phasedRollout.xml", {"3.0", "2.0"}, "1.0", nullptr},
  };
  const std::string folder = LUMEWELL_APPCAST_FIXTURES;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    ASSERT_TRUE(std::filesystem::exists(folder + "/" + c.fixture));
    auto parsed = parseAppcast(readFile(folder + "/" + c.fixture), "https://feeds.example/a.xml");
    ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
    if (!c.versions.empty()) {
      EXPECT_EQ(versions(*parsed), c.versions);
    }
    if (c.bestVersion != nullptr) {
      EXPECT_EQ(bestUpdate(*parsed, c.running)->versionString, c.bestVersion);
    }
    if (c.fixture == cases[0].fixture) {
      auto best = bestUpdate(*parsed, "1.0.0");
      EXPECT_EQ(best->label(), "4.2.0");
      EXPECT_EQ(best->contentLength, 20436666);
      EXPECT_EQ(best->fileURL,
                "https://github.com/MonitorControl/MonitorControl/releases/download/v4.2.0/"
                "MonitorControl.4.2.0.dmg");
      EXPECT_EQ(decodeBase64(best->edSignature)->size(), 64u);
      EXPECT_FALSE(bestUpdate(*parsed, "7048"));  // nothing newer than the running version
    } else if (c.fixture == cases[1].fixture) {
      EXPECT_EQ(bestUpdate(*parsed, "1.0.0")->label(), "4.3.3");
    } else if (c.fixture == cases[2].fixture) {
      EXPECT_EQ((*parsed)[2].label(), "1.4");
      EXPECT_EQ((*parsed)[0].label(), "2.0");  // no display version: the version itself
      EXPECT_EQ((*parsed)[0].fileURL, "https://you.com/app/Your%20Great%20App%202.0.zip");
    } else if (c.fixture == cases[7].fixture) {
      EXPECT_EQ((*parsed)[0].contentLength, 0);  // "$INSERT_ARCHIVE_LENGTH" is no length
    }
  }
}

TEST(Appcast, LinuxItemsRelativeUrlsAndDocumentsThatAreNoAppcast) {
  const std::string feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:s="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel>
  <item><s:version>3</s:version>
   <enclosure url="downloads/app-3.tar.gz" length="12" s:os="linux-x64" s:edSignature=" c2ln "/></item>
  <item><s:version>4</s:version><enclosure url="/app-4.zip" s:os="macos"/></item>
  <item><enclosure url="/no-version.zip"/></item>
  <item><s:version>5</s:version><enclosure/></item>
  <item><s:informationalUpdate><s:version>2</s:version></s:informationalUpdate>
   <enclosure url="/info.zip" s:version="6"/></item>
  <item><sparkle:version xmlns:sparkle="urn:other">7</sparkle:version><enclosure url="/x"/></item>
 </channel>
</rss>)";
  auto items = parseAppcast(feed, "http://127.0.0.1:8000/feeds/appcast.xml");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].versionString, "3");
  EXPECT_EQ((*items)[0].fileURL, "http://127.0.0.1:8000/feeds/downloads/app-3.tar.gz");
  EXPECT_EQ((*items)[0].contentLength, 12);
  EXPECT_EQ((*items)[0].edSignature, "c2ln");

  for (const char* bad : {"", "not xml at all", "<html><body/></html>", "<rss><unclosed></rss>"}) {
    auto parsed = parseAppcast(bad, "https://x.example/a.xml");
    ASSERT_FALSE(parsed) << bad;
    EXPECT_FALSE(parsed.error().localizedDescription.empty());
  }
  // Deep nesting is no danger to the parser or to the namespace scan.
  std::string deep = R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">)";
  for (int i = 0; i < 300000; ++i) deep += "<a>";
  for (int i = 0; i < 300000; ++i) deep += "</a>";
  deep += "<channel/></rss>";
  auto nested = parseAppcast(deep, "https://x.example/a.xml");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->empty());

  // A DOCTYPE with entities expands nothing.
  auto entity = parseAppcast(R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<item><sparkle:version>&b;</sparkle:version><enclosure url="/x"/></item></channel></rss>)",
                             "https://x.example/a.xml");
  ASSERT_TRUE(entity);
  for (const auto& item : *entity) EXPECT_LT(item.versionString.size(), 10u);
}

}  // namespace
}  // namespace lumewell::updater
