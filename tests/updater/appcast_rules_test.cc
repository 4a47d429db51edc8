#include <gtest/gtest.h>

#include <filesystem>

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
  // Each pair is strictly ascending.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"1.0", "1.0.1"},
      {"1.0b1", "1.0"},
      {"2.0", "10.0"},
      {"1.0b9", "1.0b10"},
      {"1.0a2", "1.0b1"},
      {"1.0", "1.1"},
      {"6293", "7048"},
      {"1.0.0", "6293"},
      {"0.9.9", "1.0.0"},
      {"1.0rc1", "1.0"},
      {"1.9", "1.10"},
      {"99999999999999999999", "100000000000000000000"},
      // A pre-release comes before its release, and pre-releases order among themselves.
      {"1.2.0-beta", "1.2.0"},
      {"1.2.0-beta.2", "1.2.0-beta.10"},
      {"1.2.0-beta", "1.2.0-rc"},
      {"1.2-3", "1.2-9"},
      {"1.2", "1.2.1-rc"},
      {"1.1.9", "1.2.0-alpha"}};
  for (const auto& [older, newer] : ascending) {
    EXPECT_LT(compareVersions(older, newer), 0) << older << " < " << newer;
    EXPECT_GT(compareVersions(newer, older), 0) << newer << " > " << older;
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
  testing::SigningKey key;
  testing::SigningKey other;
  const std::string data = "archive bytes";
  const auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_FALSE(verifyEd25519(key.publicKeyBase64(), key.signBase64(data), bytes(data)));
  auto wrongKey = verifyEd25519(other.publicKeyBase64(), key.signBase64(data), bytes(data));
  ASSERT_TRUE(wrongKey);
  EXPECT_NE(wrongKey->localizedDescription.find("does not match"), std::string::npos);
  EXPECT_TRUE(verifyEd25519(key.publicKeyBase64(), key.signBase64(data), bytes(data + "x")));
  EXPECT_NE(verifyEd25519(key.publicKeyBase64(), "", bytes(data))
                ->localizedDescription.find("not signed"),
            std::string::npos);
  EXPECT_NE(verifyEd25519(key.publicKeyBase64(), "...", bytes(data))
                ->localizedDescription.find("malformed"),
            std::string::npos);
  // A build without a key installs nothing.
  EXPECT_NE(verifyEd25519("", key.signBase64(data), bytes(data))
                ->localizedDescription.find("no valid update signing key"),
            std::string::npos);

  EXPECT_EQ(decodeBase64("aGVsbG8="), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(decodeBase64("aGVs\nbG8"), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_FALSE(decodeBase64("aGVsbG8=x"));
  EXPECT_FALSE(decodeBase64("a"));
  EXPECT_FALSE(decodeBase64("$INSERT_EDDSA_SIGNATURE"));
}

std::string fixture(const std::string& name) {
  const std::string folder = LUMEWELL_APPCAST_FIXTURES;
  if (!std::filesystem::is_directory(folder)) {
    ADD_FAILURE() << "The appcast fixtures folder " << folder << " is missing from the repository.";
    return {};
  }
  const std::string path = folder + "/" + name;
  if (!std::filesystem::exists(path)) ADD_FAILURE() << "Missing appcast fixture " << path;
  return readFile(path);
}

std::vector<std::string> versions(const std::vector<AppcastItem>& items) {
  std::vector<std::string> v;
  for (const auto& i : items) v.push_back(i.versionString);
  return v;
}

TEST(Appcast, RealFeedsParseAndTheBestLinuxDefaultChannelItemIsChosen) {
  const std::string feedUrl = "https://feeds.example/app/appcast.xml";
  using V = std::vector<std::string>;

  auto monitor = parseAppcast(fixture("monitorcontrol-appcast.xml"), feedUrl);
  ASSERT_TRUE(monitor) << monitor.error().localizedDescription;
  EXPECT_EQ(versions(*monitor),
            V({"6293", "6443", "6632", "6851", "6941", "6965", "7034", "7048"}));
  auto best = bestUpdate(*monitor, "1.0.0");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->versionString, "7048");
  EXPECT_EQ(best->label(), "4.2.0");
  EXPECT_EQ(best->contentLength, 20436666);
  EXPECT_EQ(best->fileURL,
            "https://github.com/MonitorControl/MonitorControl/releases/download/v4.2.0/"
            "MonitorControl.4.2.0.dmg");
  EXPECT_EQ(decodeBase64(best->edSignature)->size(), 64u);
  EXPECT_FALSE(bestUpdate(*monitor, "7048"));  // nothing newer than the running version
  EXPECT_EQ(bestUpdate(*monitor, "6900")->label(), "4.2.0");

  auto monitor2 = parseAppcast(fixture("monitorcontrol-appcast2.xml"), feedUrl);
  ASSERT_TRUE(monitor2);
  EXPECT_EQ(bestUpdate(*monitor2, "1.0.0")->label(), "4.3.3");

  auto sample = parseAppcast(fixture("sparkle-SampleAppcast.xml"), feedUrl);
  ASSERT_TRUE(sample);
  EXPECT_EQ(versions(*sample), V({"2.0", "1.5", "241"}));
  EXPECT_EQ((*sample)[2].label(), "1.4");
  EXPECT_EQ((*sample)[0].label(), "2.0");  // no display version: the version itself
  EXPECT_EQ((*sample)[0].fileURL, "https://you.com/app/Your%20Great%20App%202.0.zip");
  // 241 is the highest by the standard comparison, though it is displayed as 1.4.
  EXPECT_EQ(bestUpdate(*sample, "1.0")->versionString, "241");

  // Version in the enclosure attribute; macOS system-version limits do not apply here.
  auto test = parseAppcast(fixture("sparkle-testappcast.xml"), feedUrl);
  ASSERT_TRUE(test);
  EXPECT_EQ(versions(*test), V({"2.0", "3.0", "4.0", "5.0"}));

  // Named channels (and a malformed empty one), another OS and a delta-only item are skipped.
  auto channels = parseAppcast(fixture("sparkle-testappcast_channels.xml"), feedUrl);
  ASSERT_TRUE(channels);
  EXPECT_EQ(versions(*channels), V({"2.0"}));

  // Informational releases and items without an archive cannot be installed.
  auto info = parseAppcast(fixture("sparkle-testappcast_info_updates.xml"), feedUrl);
  ASSERT_TRUE(info);
  EXPECT_EQ(versions(*info), V({"2.0"}));

  // Another prefix bound to the appcast namespace.
  auto ns = parseAppcast(fixture("sparkle-testnamespaces.xml"), feedUrl);
  ASSERT_TRUE(ns);
  EXPECT_EQ(versions(*ns), V({"3.0", "2.0"}));

  auto testcast = parseAppcast(fixture("sparkle-sparkletestcast.xml"), feedUrl);
  ASSERT_TRUE(testcast);
  EXPECT_EQ(versions(*testcast), V({"2.0"}));
  EXPECT_EQ((*testcast)[0].contentLength, 0);  // "$INSERT_ARCHIVE_LENGTH" is no length

  auto signedFeed = parseAppcast(fixture("sparkle-site-sparkletestcast-signed.xml"), feedUrl);
  ASSERT_TRUE(signedFeed);
  EXPECT_EQ(bestUpdate(*signedFeed, "1.0")->versionString, "3.0");

  for (const char* name : {"sparkle-testappcast_minimumAutoupdateVersion.xml",
                           "sparkle-testappcast_phasedRollout.xml"}) {
    auto parsed = parseAppcast(fixture(name), feedUrl);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(versions(*parsed), V({"3.0", "2.0"})) << name;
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
