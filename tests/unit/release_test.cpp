#include "release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "http_client.hpp"
#include "test_env.hpp"

namespace corvath {
namespace {

using testenv::EnvOverride;

TEST(ArtifactNamesTest, PerPlatform) {
  struct Case {
    std::string os, arch, library, header;
  };
  const std::vector<Case> cases = {
      {"linux", "386", "corvath-linux-386.so", "corvath-linux-386.h"},
      {"linux", "amd64", "corvath-linux-amd64.so", "corvath-linux-amd64.h"},
      {"darwin", "arm64", "corvath-darwin-arm64.dylib", "corvath-darwin-arm64.h"},
      {"windows", "386", "corvath-windows-386.dll", "corvath-windows-386.h"},
  };
  for (const auto& c : cases) {
    Result<ArtifactNames> names = artifactNamesFor(c.os, c.arch);
    ASSERT_TRUE(names.ok()) << c.os << "/" << c.arch << ": " << names.error().message();
    EXPECT_EQ(names->library, c.library);
    EXPECT_EQ(names->header, c.header);
  }
}

TEST(ArtifactNamesTest, UnsupportedPlatforms) {
  for (const auto& [os, arch] : std::vector<std::pair<std::string, std::string>>{
           {"freebsd", "amd64"}, {"Linux", "386"}, {"", "386"}}) {
    Result<ArtifactNames> names = artifactNamesFor(os, arch);
    ASSERT_FALSE(names.ok()) << os;
    EXPECT_EQ(names.error().message(), "unsupported platform " + os + "/" + arch);
  }
}

// "v:<version>" when the document names one, "absent" when not, "invalid" when it is rejected.
std::string readOutcome(std::string_view document) {
  Result<std::optional<std::string>> read = readLatestJson(document);
  if (!read.ok()) {
    EXPECT_FALSE(read.error().message().empty()) << "an invalid document needs a reason";
    return "invalid";
  }
  return read->has_value() ? "v:" + **read : "absent";
}

struct JsonCase {
  std::string document;
  std::string expected;
};

void expectReads(const std::vector<JsonCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(readOutcome(c.document), c.expected) << "document: " << c.document;
}

TEST(ReadLatestJsonTest, MatchesNamesExactlyOrUnderCaseFolding) {
  expectReads({
      {R"({"release":{"version":"v1.4.0"}})", "v:v1.4.0"},
      {R"({"release":{"version":"1.4.0"}})", "v:1.4.0"},
      {R"({"Release":{"VERSION":"1"}})", "v:1"},
      {R"({"RELEASE":{"Version":"1"}})", "v:1"},
      {"{\"ReLea\u017Fe\":{\"ver\u017Fion\":\"2\"}}", "v:2"},  // long s folds onto s
      {R"({"rel\u0065ase":{"versio\u006E":"3"}})", "v:3"},     // escapes decoded before matching
      {R"({"relea\u017fe":{"version":"4"}})", "v:4"},
      {"{\"release\":{\"versi\u00F6n\":\"1\"}}", "absent"},
      {R"({"releases":{"version":"1"},"release ":{"version":"2"}})", "absent"},
      {R"({"release":{"version ":"1","Versions":"2"}})", "absent"},
  });
}

TEST(ReadLatestJsonTest, DecodesTheVersionIntoUtf8) {
  expectReads({
      {R"({"release":{"version":"v1\u00e9\ud83d\ude00"}})", "v:v1\u00E9\U0001F600"},
      {"{\"release\":{\"version\":\"v1\u00E9\"}}", "v:v1\u00E9"},
      {R"({"release":{"version":"\"\\\/\t"}})", "v:\"\\/\t"},
      // The reader refuses unpaired surrogates, which have no UTF-8 form.
      {R"({"release":{"version":"1\ud800"}})", "invalid"},
      {R"({"release":{"version":"\udc00\ud800x"}})", "invalid"},
  });
}

TEST(ReadLatestJsonTest, LaterMembersWinAndNullChangesNothing) {
  expectReads({
      {R"({"release":{"version":"1"},"release":{"version":"2"}})", "v:2"},
      {R"({"release":{"version":"1","VERSION":"2"}})", "v:2"},
      {R"({"release":{"Version":"1","version":"2"}})", "v:2"},
      {R"({"release":{"version":"1"},"Release":{"other":"x"}})", "v:1"},
      {R"({"release":{"version":"1"},"release":{}})", "v:1"},
      {R"({"release":{"version":"1"},"release":null})", "v:1"},
      {R"({"release":{"version":"1","version":null}})", "v:1"},
      {R"({"release":{"version":"1"},"release":{"version":null}})", "v:1"},
      {R"({"release":{"version":""}})", "v:"},
      {R"({"release":{"version":null}})", "absent"},
      {R"({"release":null})", "absent"},
      {R"({"release":{}})", "absent"},
      {R"({})", "absent"},
      {"null", "absent"},
      {" \n null\t", "absent"},
  });
}

TEST(ReadLatestJsonTest, IgnoresOtherMembersWhateverTheirValues) {
  expectReads({
      {R"({"version":"9","release":{"version":"1","release":"x","notes":[1,{"version":2}],)"
       R"("x":{"version":[]}},"other":{"release":5},"list":[{"release":1},[[[]]]],"t":true,"n":null})",
       "v:1"},
      {R"({"release":{"version":"1","n":-0.5e+10,"z":0,"e":1E-2}})", "v:1"},
      {R"({"int":123456789012345678901234567890,"release":{"version":"1"}})", "v:1"},
      // Numbers beyond a double's range are still valid JSON.
      {R"({"n":1e400,"release":{"version":"1.0.0"}})", "v:1.0.0"},
      {R"({"release":{"n":-1E+400,"version":"2"},"m":[1e999,{"k":-0.5e99999}]})", "v:2"},
      {"{\"n\":" + std::string(400, '9') + ",\"release\":{\"version\":\"3\"}}", "v:3"},
      {"{\"n\":-" + std::string(400, '7') + ".25e-2,\"release\":{\"version\":\"4\"}}", "v:4"},
      {R"({"n":1e-400,"release":{"version":"5"}})", "v:5"},
      {R"({"release":{"version":"1e400 \"1e400\""}})", "v:1e400 \"1e400\""},
      // Known limit of the JSON reader: unpaired surrogates are refused even in members that
      // are otherwise ignored.
      {R"({"s":"\ud800","release":{"version":"1"}})", "invalid"},
      {R"({"s":"\"\\\/\b\f\n\r\t\u0000","release":{"version":"1"}})", "v:1"},
  });
}

TEST(ReadLatestJsonTest, WrongTypesInvalidateEvenWhenALaterMemberIsGood) {
  expectReads({
      {R"({"release":{"version":1.4}})", "invalid"},
      {R"({"release":{"version":true}})", "invalid"},
      {R"({"release":{"version":["1"]}})", "invalid"},
      {R"({"release":{"version":{"v":"1"}}})", "invalid"},
      {R"({"release":{"version":1,"version":"2"}})", "invalid"},
      {R"({"release":{"Version":false},"release":{"version":"2"}})", "invalid"},
      {R"({"release":{"version":1e400}})", "invalid"},
      {R"({"release":-1e400})", "invalid"},
      {R"(1e400)", "invalid"},
      {R"({"release":"1.4.0"})", "invalid"},
      {R"({"release":1})", "invalid"},
      {R"({"release":false})", "invalid"},
      {R"({"release":[{"version":"1"}]})", "invalid"},
      {R"({"release":"x","release":{"version":"1"}})", "invalid"},
      {R"({"RELEASE":[],"release":{"version":"1"}})", "invalid"},
      {R"([{"release":{"version":"1"}}])", "invalid"},
      {R"([])", "invalid"},
      {R"("1.4.0")", "invalid"},
      {R"(1)", "invalid"},
      {R"(true)", "invalid"},
  });
}

TEST(ReadLatestJsonTest, AHugeNumberInPlaceOfTheVersionIsAWrongType) {
  Result<std::optional<std::string>> read = readLatestJson(R"({"release":{"version":1e400}})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "cannot read a number as release.version (want a string)");
}

TEST(ReadLatestJsonTest, RejectsTextThatIsNotJson) {
  const std::string good = R"({"release":{"version":"1"}})";
  expectReads({
      {" \t\r\n" + good + " \t\r\n", "v:1"},
      {"", "invalid"},
      {" \n\t\r", "invalid"},
      {"\xEF\xBB\xBF" + good, "invalid"},
      {good + " x", "invalid"},
      {good + "}", "invalid"},
      {good + std::string("\0x", 2), "invalid"},  // a NUL must not end the text early
      {good + good, "invalid"},
      {"null null", "invalid"},
      {good + "\f", "invalid"},       // not JSON white space
      {"\xC2\xA0" + good, "invalid"},  // nor is U+00A0
      {R"({"release":{"version":"1"})", "invalid"},
      {R"({"release":{"version":"1)", "invalid"},
      {R"({"release":)", "invalid"},
      {R"({)", "invalid"},
      {R"({"release":{"version":"1"},})", "invalid"},
      {R"({"release":{"version":"1",}})", "invalid"},
      {R"({release:{"version":"1"}})", "invalid"},
      {R"({'release':{"version":"1"}})", "invalid"},
      {R"(/**/{"release":{"version":"1"}})", "invalid"},
      {R"({"n":01,"release":{"version":"1"}})", "invalid"},
      {R"({"n":1.,"release":{"version":"1"}})", "invalid"},
      {R"({"n":.5,"release":{"version":"1"}})", "invalid"},
      {R"({"n":+1,"release":{"version":"1"}})", "invalid"},
      {R"({"n":NaN,"release":{"version":"1"}})", "invalid"},
      {R"({"n":1e400x,"release":{"version":"1"}})", "invalid"},
      {R"({"n":01e400,"release":{"version":"1"}})", "invalid"},
      {R"({"n":-e400,"release":{"version":"1"}})", "invalid"},
      {R"({"n":tru,"release":{"version":"1"}})", "invalid"},
      {R"({"s":"\x41","release":{"version":"1"}})", "invalid"},
      {R"({"s":"\u12G4","release":{"version":"1"}})", "invalid"},
      {"{\"release\":{\"version\":\"1\n\"}}", "invalid"},  // raw control character in a string
      {"{\"release\":{\"version\":\"1\xFF\"}}", "invalid"},  // not UTF-8
      {R"({"release" {"version":"1"}})", "invalid"},
      {R"({"release":{"version":"1"} "x":1})", "invalid"},
  });
}

TEST(S3EndpointTest, AcceptsHttpsUrlsWithPortAndPrefixDroppingOneTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://mirror.example.com", "https://mirror.example.com"},
      {"https://mirror.example.com/", "https://mirror.example.com"},
      {"https://mirror.example.com:8443/s3", "https://mirror.example.com:8443/s3"},
      {"https://mirror.example.com:8443/s3/", "https://mirror.example.com:8443/s3"},
      {"https://mirror.example.com/a/b//", "https://mirror.example.com/a/b/"},  // only one is dropped
      {"HTTPS://Mirror.Example.COM/Pre%20fix", "https://Mirror.Example.COM/Pre%20fix"},
      {"https://127.0.0.1:1", "https://127.0.0.1:1"},
      {"https://s3_gw.internal:65535", "https://s3_gw.internal:65535"},
      {"https://[::1]:9000/x/", "https://[::1]:9000/x"},
      {"https://[fd00::1]", "https://[fd00::1]"},
  };
  for (const auto& [value, url] : cases) {
    Result<S3Endpoint> endpoint = parseS3Endpoint("AWS_ENDPOINT_URL", value);
    ASSERT_TRUE(endpoint.ok()) << value << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->url, url) << value;
    EXPECT_EQ(endpoint->variable, "AWS_ENDPOINT_URL");
  }
}

TEST(S3EndpointTest, RejectsAnythingButAnAbsoluteHttpsUrlNamingVariableAndValue) {
  Result<S3Endpoint> plain = parseS3Endpoint("AWS_ENDPOINT_URL_S3", "http://minio:9000");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "AWS_ENDPOINT_URL_S3=\"http://minio:9000\" is not a usable S3 endpoint: "
            "it must be an absolute URL that begins with https://");

  const std::string scheme = "begins with https://", host = "no host", badHost = "not a valid host name",
                    port = "port must be a number from 1 to 65535", ascii = "printable ASCII";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mirror.example.com", scheme},
      {"mirror.example.com:8443/s3", scheme},
      {"//mirror.example.com", scheme},
      {"https:/mirror.example.com", scheme},
      {"https:mirror.example.com", scheme},
      {"ftp://mirror.example.com", scheme},
      {"httpss://mirror.example.com", scheme},
      {"https://", host},
      {"https:///s3", host},
      {"https://:8443/s3", host},
      {"https://[]:443", host},
      {"https://host:0", port},
      {"https://host:65536", port},
      {"https://host:", port},
      {"https://host:84a3", port},
      {"https://host:-1", port},
      {"https://host:+443", port},
      {"https://host:1:2", port},
      {"https://host?region=x", "must not carry a query"},
      {"https://host/s3?", "must not carry a query"},
      {"https://host/s3#top", "must not carry a fragment"},
      {"https://user:secret@host", "must not carry user credentials"},
      {"https://ho%73t", badHost},
      {"https://host\\evil", badHost},
      {"https://[::1", "lacks the closing ]"},
      {"https://[::1]x", "only a port may follow"},
      {"https://[host]", badHost},
      {"https://host name", ascii},
      {" https://host", ascii},
      {"https://host/\t", ascii},
      {"https://h\xC3\xB6st", ascii},
      {std::string("https://host\0x", 14), ascii},
  };
  for (const auto& [value, reason] : cases) {
    Result<S3Endpoint> endpoint = parseS3Endpoint("AWS_ENDPOINT_URL_S3", value);
    ASSERT_FALSE(endpoint.ok()) << "accepted [" << value << "] as " << endpoint->url;
    const std::string& message = endpoint.error().message();
    EXPECT_TRUE(message.starts_with("AWS_ENDPOINT_URL_S3=\"")) << message;
    EXPECT_NE(message.find(" is not a usable S3 endpoint: "), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << "[" << value << "]: " << message;
  }
}

TEST(S3EndpointTest, RejectedValueIsShownWithoutUserInfoQueryOrFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@host/s3", "https://***@host/s3"},
      {"https://user:p@ss@host:8443", "https://***@host:8443"},  // the last "@" ends the user info
      {"http://user:secret@minio:9000", "http://***@minio:9000"},
      {"https://user:secret?x@host", "https://***@host"},  // a "?" in the authority hides nothing
      {"user:secret@host/s3", "***@host/s3"},             // without "://" all before the "@" may be secret
      {"https:/user:secret@host", "***@host"},
      {"https://host/s3?X-Amz-Signature=abc&X-Amz-Credential=AKIA", "https://host/s3?***"},
      {"host?redirect=https://user:secret@x", "host?***"},
      {"https://host/s3#token=abc", "https://host/s3#***"},
      {"https://u:p@host/s3?sig=1#frag", "https://***@host/s3?***#***"},
      {"https://host/s3?#frag", "https://host/s3?#***"},
      // Nothing secret: shown as given.
      {"https://host/s3?", "https://host/s3?"},
      {"http://host/s3@v2", "http://host/s3@v2"},
      {"http://minio:9000", "http://minio:9000"},
  };
  for (const auto& [value, shown] : cases) {
    EXPECT_EQ(redactedEndpoint(value), shown) << value;
    Result<S3Endpoint> endpoint = parseS3Endpoint("AWS_ENDPOINT_URL", value);
    ASSERT_FALSE(endpoint.ok()) << value;
    EXPECT_TRUE(endpoint.error().message().starts_with("AWS_ENDPOINT_URL=\"" + shown + "\" is not a usable S3 endpoint: "))
        << endpoint.error().message();
  }
  // A usable endpoint carries nothing to hide, so the line that names it shows it whole.
  for (std::string value : {"https://mirror.example.com:8443/s3", "https://h/a@b", "https://[::1]:9000/x"}) {
    Result<S3Endpoint> endpoint = parseS3Endpoint("AWS_ENDPOINT_URL", value);
    ASSERT_TRUE(endpoint.ok()) << value;
    EXPECT_EQ(redactedEndpoint(endpoint->url), value);
  }
}

TEST(S3EndpointTest, ServiceVariableFirstEmptyMeansUnsetAndTheAwsSwitchTurnsBothOff) {
  struct Case {
    std::optional<std::string> s3, general, ignore;
    std::string expected;  // "<url> from <variable>", "none" or "error from <variable>"
  };
  const std::string a = "https://a.example", b = "https://b.example:8443/p";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "none"},
      {"", "", std::nullopt, "none"},
      {a, b, std::nullopt, a + " from AWS_ENDPOINT_URL_S3"},
      {std::nullopt, b + "/", std::nullopt, b + " from AWS_ENDPOINT_URL"},
      {"", b, std::nullopt, b + " from AWS_ENDPOINT_URL"},
      {a, "", std::nullopt, a + " from AWS_ENDPOINT_URL_S3"},
      {a, b, "true", "none"},
      {a, b, "TRUE", "none"},
      {std::nullopt, b, "tRuE", "none"},
      // Only "true" turns them off, as the AWS tools read the switch.
      {a, b, "1", a + " from AWS_ENDPOINT_URL_S3"},
      {a, b, "yes", a + " from AWS_ENDPOINT_URL_S3"},
      {a, b, " true", a + " from AWS_ENDPOINT_URL_S3"},
      {a, b, "false", a + " from AWS_ENDPOINT_URL_S3"},
      {a, b, "", a + " from AWS_ENDPOINT_URL_S3"},
      // An unusable value is an error even when the other variable holds a good one.
      {"http://a.example", b, std::nullopt, "error from AWS_ENDPOINT_URL_S3"},
      {std::nullopt, "b.example", std::nullopt, "error from AWS_ENDPOINT_URL"},
      {"http://a.example", "b.example", "True", "none"},
  };
  for (const Case& c : cases) {
    EnvOverride env;
    env.unsetAll(testenv::kToolEnvironment);
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) env.set(name, *value);
    };
    put("AWS_ENDPOINT_URL_S3", c.s3);
    put("AWS_ENDPOINT_URL", c.general);
    put("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", c.ignore);
    Result<std::optional<S3Endpoint>> endpoint = configuredS3Endpoint();
    std::string got = "none";
    if (!endpoint.ok()) {
      const std::string& message = endpoint.error().message();
      got = "error from " + message.substr(0, message.find('='));
    } else if (endpoint->has_value()) {
      got = endpoint->value().url + " from " + endpoint->value().variable;
    }
    EXPECT_EQ(got, c.expected) << "S3=" << c.s3.value_or("<unset>") << " general=" << c.general.value_or("<unset>")
                               << " ignore=" << c.ignore.value_or("<unset>");
  }
}

// Runs without network: HTTPS goes through a proxy on a closed loopback port, so any request
// fails, and a test that gets a URL back proves that none was made.
class ReleaseLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unsetAll(testenv::kToolEnvironment);
    env_.set("HTTPS_PROXY", "http://127.0.0.1:9");
  }

  std::string endpoint(const std::string& bucket = build::kDefaultBucket,
                       const std::string& region = "us-west-2") const {
    return "https://" + bucket + ".s3." + region + "." + build::kS3Domain;
  }

  // The base URL, expecting success and no log line.
  std::string baseFor(const std::string& version) {
    HttpClient http;
    ::testing::internal::CaptureStderr();
    Result<std::string> url = baseURL(http, version);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "") << "version " << version;
    if (!url.ok()) {
      ADD_FAILURE() << "version " << version << ": " << url.error().message();
      return "error";
    }
    return *url;
  }

  EnvOverride env_;
};

TEST_F(ReleaseLocationTest, GivenVersionNamesItsReleaseFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.0", "/release/v1.2.0/lib/"},
      {"v1.2.0", "/release/v1.2.0/lib/"},
      {"V1.2.0", "/release/vV1.2.0/lib/"},
      {"vv1.2.0", "/release/vv1.2.0/lib/"},
      {"v/x", "/release/v/x/lib/"},
  };
  for (const auto& [version, folder] : cases) EXPECT_EQ(baseFor(version), endpoint() + folder);
}

TEST_F(ReleaseLocationTest, ResolveStripsOneLowercaseV) {
  HttpClient http;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.0", "1.2.0"}, {"v1.2.0", "1.2.0"}, {"V1.2.0", "V1.2.0"}, {"vv1.2.0", "v1.2.0"}, {" v1", " v1"}};
  for (const auto& [given, expected] : cases) {
    Result<std::string> resolved = resolveVersionOrLatest(http, given);
    ASSERT_TRUE(resolved.ok()) << given << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, expected);
  }
}

TEST_F(ReleaseLocationTest, NoVersionOrLoneVFetchesLatest) {
  HttpClient http;
  const std::string prefix = "no --version given and could not resolve the latest release: fetch latest.json: ";
  for (const std::string version : {"", "v"}) {
    Result<std::string> resolved = resolveVersionOrLatest(http, version);
    ASSERT_FALSE(resolved.ok()) << "version [" << version << "] resolved without a request";
    EXPECT_TRUE(resolved.error().message().starts_with(prefix)) << resolved.error().message();

    Result<std::string> url = baseURL(http, version);
    ASSERT_FALSE(url.ok());
    // curl's wording carries the time spent ("after N ms"), which differs between two tries.
    std::regex elapsed("after [0-9]+ ms");
    EXPECT_EQ(std::regex_replace(url.error().message(), elapsed, "after N ms"),
              std::regex_replace(resolved.error().message(), elapsed, "after N ms"))
        << "baseURL adds no context";
  }
}

TEST_F(ReleaseLocationTest, LibraryPathReplacesReleaseFolderWithoutFetching) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/custom/prefix/", "/custom/prefix/"},
      {"custom", "/custom/"},
      {"///a//b///", "/a//b/"},
      {"/", "//"},
      {"///", "//"},
      {" x ", "/ x /"},
  };
  for (const auto& [path, suffix] : cases) {
    env_.set("INT_LIBRARY_PATH", path);
    for (const std::string version : {"", "1.2.0"}) {
      EXPECT_EQ(baseFor(version), endpoint() + suffix) << "INT_LIBRARY_PATH=" << path;
    }
  }
}

TEST_F(ReleaseLocationTest, BucketAndRegionFormTheHost) {
  env_.set("INT_LIBRARY_BUCKET", "my-bucket").set("INT_LIBRARY_REGION", "eu-central-1");
  EXPECT_EQ(baseFor("1.2.0"), endpoint("my-bucket", "eu-central-1") + "/release/v1.2.0/lib/");

  env_.set("INT_LIBRARY_BUCKET", "").set("INT_LIBRARY_REGION", "");
  EXPECT_EQ(baseFor("1.2.0"), endpoint() + "/release/v1.2.0/lib/");

  env_.set("INT_LIBRARY_REGION", "ap-south-1");
  EXPECT_EQ(baseFor("1.2.0"), endpoint(build::kDefaultBucket, "ap-south-1") + "/release/v1.2.0/lib/");

  EXPECT_EQ(bucketEndpoint("b", "r"), std::string("https://b.s3.r.") + build::kS3Domain);
}

TEST_F(ReleaseLocationTest, EndpointPutsBucketAndFolderPathStyleUnderIt) {
  env_.set("AWS_ENDPOINT_URL", "https://mirror.example.com:8443/s3/");
  env_.set("INT_LIBRARY_REGION", "eu-central-1");  // the region plays no part under an endpoint
  const std::string root = std::string("https://mirror.example.com:8443/s3/") + build::kDefaultBucket;
  EXPECT_EQ(baseFor("v1.2.0"), root + "/release/v1.2.0/lib/");

  env_.set("INT_LIBRARY_BUCKET", "my-bucket").set("INT_LIBRARY_PATH", "/custom/prefix/");
  EXPECT_EQ(baseFor(""), "https://mirror.example.com:8443/s3/my-bucket/custom/prefix/");
  env_.set("INT_LIBRARY_PATH", "/");
  EXPECT_EQ(baseFor("1.2.0"), "https://mirror.example.com:8443/s3/my-bucket//");

  EXPECT_EQ(bucketRoot(std::nullopt, "b", "r"), bucketEndpoint("b", "r"));
  EXPECT_EQ(bucketRoot(S3Endpoint{"https://h:1/p", "AWS_ENDPOINT_URL"}, "b", "r"), "https://h:1/p/b");
}

TEST_F(ReleaseLocationTest, UnusableEndpointFailsBeforeAnyRequest) {
  env_.set("AWS_ENDPOINT_URL", "mirror.example.com");
  const std::string message =
      "AWS_ENDPOINT_URL=\"mirror.example.com\" is not a usable S3 endpoint: "
      "it must be an absolute URL that begins with https://";
  HttpClient http;
  for (const std::string version : {"", "1.2.0"}) {
    Result<std::string> url = baseURL(http, version);
    ASSERT_FALSE(url.ok()) << version;
    EXPECT_EQ(url.error().message(), message);
  }
  // Through the proxy on a closed port a request would fail with curl's reason instead.
  Result<std::string> latest = latestVersion(http, "b", "r");
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), message);
}

}  // namespace
}  // namespace corvath
