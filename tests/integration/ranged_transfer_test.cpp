// Downloads of large objects as parallel ranges, through the fake store (which is also the
// proxy in the way): installed bytes, digest rules, refusals and faults of single ranges.

#include "ranged_transfer.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../unit/test_env.hpp"
#include "build_config.hpp"
#include "digest.hpp"
#include "fake_store.hpp"
#include "http_client.hpp"
#include "platform/file.hpp"
#include "sync.hpp"
#include "temp_file.hpp"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using fixture::FakeStore;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUrl = "https://bucket.s3.test/release/lib.so";
constexpr const char* kKey = "bucket.s3.test/release/lib.so";

// Bytes that compress somewhat, as a library does, and differ everywhere.
std::string objectBytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? (x >> 16) : ('a' + (i / 64) % 26));
  }
  return s;
}

std::string gzipped(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string md5Hex(const std::string& data) {
  Md5 md5;
  md5.update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return md5.hexDigest();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RangedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : testenv::kToolEnvironment) env_.unset(name);
    env_.set("HTTPS_PROXY", store_.proxyUrl()).set("SSL_CERT_FILE", store_.caFile());
    settings_.retry.pauseUnit = 10ms;
    settings_.lock.waitLimit = 5s;
    settings_.ranges = &ranges_;
  }

  // A route serving `body` (written to a file of the store) with ranges, unless told otherwise.
  json route(const std::string& body, const std::string& file, const std::string& etag, bool ranges = true) {
    std::ofstream(store_.stateDir() / file, std::ios::binary) << body;
    json headers = json::array({json::array({"ETag", "\"" + etag + "\""})});
    if (ranges) headers.push_back(json::array({"Accept-Ranges", "bytes"}));
    return json{{"body_file", file}, {"headers", headers}, {"ranges", ranges}};
  }

  // The .gz copy missing: the raw copy is chosen by its HEAD.
  void serveRaw(const std::string& body, json extra = json::object()) {
    json r = route(body, "raw.bin", md5Hex(body));
    r.update(extra);
    store_.setRoutes(json{{kKey, r}});
  }

  void serveCompressed(const std::string& blob, json extra = json::object()) {
    json r = route(blob, "gz.bin", md5Hex(blob));
    r.update(extra);
    store_.setRoutes(json{{std::string(kKey) + ".gz", r}});
  }

  std::vector<json> gets() const {
    std::vector<json> out;
    for (const json& entry : store_.requests()) {
      if (entry["method"] == "GET") out.push_back(entry);
    }
    return out;
  }

  // The GETs in the order they came.
  std::vector<json> getsInOrder() const {
    std::vector<json> out = gets();
    std::stable_sort(out.begin(), out.end(),
                     [](const json& a, const json& b) { return a["time"].get<double>() < b["time"].get<double>(); });
    return out;
  }

  static std::string rangeOf(const json& request) {
    const json& headers = request["headers"];
    return headers.contains("Range") ? headers["Range"].get<std::string>() : "";
  }

  // The first and the last byte that a GET's "Range: bytes=<first>-<last>" asks for.
  static std::pair<uint64_t, uint64_t> boundsOf(const json& request) {
    const std::string range = rangeOf(request);
    const size_t dash = range.find('-');
    return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1))};
  }

  // Everything in the destination directory other than the artifact and its sidecar.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::path(dir_.path()))) {
      std::string name = entry.path().filename().string();
      if (name != "lib.so" && name != "lib.so.etag") out.push_back(name);
    }
    return out;
  }

  std::string dest() const { return (fs::path(dir_.path()) / "lib.so").string(); }

  // Serves `served` as the copy `copy` (the compressed copy of `data`, or `data` itself),
  // installs it into an empty destination (through `client`, where given) and checks what was
  // installed.
  void installAndCheck(Copy copy, const std::string& data, const std::string& served,
                       const json& extra = json::object(), HttpClient* client = nullptr) {
    fs::remove(dest());
    fs::remove(dest() + ".etag");
    store_.clearRequests();
    if (copy == Copy::Raw) serveRaw(data, extra); else serveCompressed(served, extra);
    HttpClient own;
    HttpClient& http = client != nullptr ? *client : own;
    std::optional<PinnedArtifact> measured;
    SyncSettings settings = settings_;
    settings.measured = &measured;
    Status st = ensure(http, kUrl, dest(), settings);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(slurp(dest()), data);
    EXPECT_EQ(slurp(dest() + ".etag"), md5Hex(served));
    // What a pin records: the installed (decompressed) bytes, digested while they came.
    EXPECT_EQ(measured, (PinnedArtifact{sha256Hex(data), data.size()}));
    // Windows has no permission bits: the file gets its folder's access rights.
    if (std::string_view(build::kTargetOs) != "windows") {
      EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms(0644));
    }
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  FakeStore store_;
  testenv::EnvOverride env_;
  testenv::TempDir dir_;
  RangePolicy ranges_;
  SyncSettings settings_;
};

// Eight ranges of which the last is longer; raw copy and compressed copy.
TEST_F(RangedTransferTest, LargeObjectComesAsEightRangesAndInstallsWhole) {
  const std::string data = objectBytes((size_t{8} << 20) + 13);
  const std::string blob = gzipped(data);
  for (Copy copy : {Copy::Raw, Copy::Compressed}) {
    SCOPED_TRACE(copy == Copy::Raw ? "raw" : "gz");
    const std::string& served = copy == Copy::Raw ? data : blob;
    // A compressed copy this small is under the threshold: lower it so that it too is ranged.
    ranges_.settings.minimumSize = copy == Copy::Raw ? int64_t{8} << 20 : 1 << 20;
    // Every connection at once, whatever they bring (see the ramp's own test below).
    ranges_.settings.probeWindow = 0ms;
    // Each response head comes after a pause, as over a network: a slow client (a sanitizer's
    // build) would otherwise read a whole small part from loopback before the next part's
    // transfer had asked for a connection, and then reuse the idle one for every part.
    installAndCheck(copy, data, served, json{{"delay_headers", 0.2}});
    if (HasFatalFailure()) return;

    std::vector<json> requests = gets();
    ASSERT_EQ(requests.size(), 8u);
    const uint64_t share = served.size() / 8;
    std::set<std::string> ranges;
    std::set<int> connections;
    for (const json& request : requests) {
      ranges.insert(rangeOf(request));
      connections.insert(request["conn"].get<int>());
      EXPECT_EQ(request["headers"]["If-Match"], "\"" + md5Hex(served) + "\"");
    }
    std::set<std::string> expected;
    for (uint64_t i = 0; i < 8; ++i) {
      uint64_t last = i == 7 ? served.size() - 1 : (i + 1) * share - 1;
      expected.insert("bytes=" + std::to_string(i * share) + "-" + std::to_string(last));
    }
    EXPECT_EQ(ranges, expected);

    // The connection of the HEAD that chose the copy carries the first range, and the ranges
    // run in parallel over at most eight connections in all, the HEAD's among them. (On
    // loopback a range can be done before the next range's handle has opened a connection;
    // that handle then takes the idle one: fewer connections, never more.)
    int headConnection = -1;
    int firstRangeConnection = -2;
    std::set<int> all;
    for (const json& request : store_.requests()) {
      all.insert(request["conn"].get<int>());
      if (request["method"] == "HEAD") headConnection = request["conn"].get<int>();
      if (rangeOf(request).starts_with("bytes=0-")) firstRangeConnection = request["conn"].get<int>();
    }
    EXPECT_EQ(firstRangeConnection, headConnection);
    EXPECT_GE(connections.size(), 2u) << "ranges in parallel: " << store_.requests(true).dump();
    EXPECT_LE(all.size(), 8u);
  }
}

// An object larger than a part of the part size per connection comes in parts that grow from the
// first part size up to the part size: they cover it once, in order, and each connection takes
// the next part when its last one is done.
TEST_F(RangedTransferTest, LargeObjectComesInGrowingPartsOverTheSameConnections) {
  const std::string data = objectBytes((size_t{4} << 20) + 13, 5);
  const std::string blob = gzipped(data);
  for (Copy copy : {Copy::Raw, Copy::Compressed}) {
    SCOPED_TRACE(copy == Copy::Raw ? "raw" : "gz");
    const std::string& served = copy == Copy::Raw ? data : blob;
    ranges_.settings.minimumSize = 1 << 16;
    ranges_.settings.connections = 3;
    ranges_.settings.probeWindow = 0ms;  // every connection at once: the plan as it is
    ranges_.settings.firstPartSize = static_cast<int64_t>(served.size() / 40);
    ranges_.settings.partSize = static_cast<int64_t>(served.size() / 10);
    installAndCheck(copy, data, served);
    if (HasFatalFailure()) return;

    std::map<uint64_t, uint64_t> parts;  // first byte -> last byte
    std::set<int> connections;
    for (const json& request : gets()) {
      ASSERT_TRUE(rangeOf(request).starts_with("bytes=")) << rangeOf(request);
      parts.insert(boundsOf(request));
      connections.insert(request["conn"].get<int>());
    }
    EXPECT_EQ(parts.size(), gets().size()) << "every part fetched once";
    EXPECT_GE(parts.size(), 12u);
    const auto largest = static_cast<uint64_t>(ranges_.settings.partSize);
    uint64_t next = 0;
    uint64_t previous = 0;
    uint64_t longest = 0;
    for (const auto& [first, last] : parts) {
      const uint64_t length = last - first + 1;
      EXPECT_EQ(first, next);
      if (first == 0) {
        EXPECT_EQ(length, static_cast<uint64_t>(ranges_.settings.firstPartSize));
      }
      if (last + 1 != served.size()) {
        EXPECT_GE(length, previous) << "parts grow: bytes " << first << "-" << last;
      }
      EXPECT_LE(length, largest);
      longest = std::max(longest, length);
      previous = length;
      next = last + 1;
    }
    EXPECT_EQ(next, served.size());
    EXPECT_EQ(longest, largest) << "the parts grow up to the part size";
    // Never more connections than asked for, each taking the next part when its last one is
    // done.
    EXPECT_LE(connections.size(), 3u);
    EXPECT_LT(connections.size(), parts.size()) << "connections are reused for the next parts";
  }
}

// Further connections only where they pay: where each connection is capped, the download
// opens more of them and keeps them to the end; where more connections share one link's rate,
// the step gains nothing and is undone. Either way every byte comes once. Rates are loose: the
// windows see many of the store's paced pieces, and the gains asked for are far from the gains
// there.
TEST_F(RangedTransferTest, ConnectionsGrowOnlyWhereTheyRaiseTheRate) {
  const std::string data = objectBytes(size_t{16} << 20, 17);
  // Under an emulator a new connection takes longer to deliver: the windows and the paced rates
  // stretch alike, so that each window still sees as many bytes.
  const double scale = testenv::timeScale();
  struct Case {
    const char* name;
    json pace;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"each connection capped", {{"body_rate", 4e6 / scale}}, true},
      {"one link shared", {{"shared_rate", 16e6 / scale}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ranges_ = RangePolicy{};
    ranges_.settings.minimumSize = 1 << 16;
    ranges_.settings.firstPartSize = 256 << 10;
    ranges_.settings.partSize = 512 << 10;
    ranges_.settings.probeWindow = std::chrono::duration_cast<std::chrono::milliseconds>(100ms * scale);
    // A step must double the rate to be kept in full: a window that a busy machine slowed can
    // make a shared link's step look like a gain of an eighth, hardly like one of a half.
    ranges_.settings.minimumGain = 1.0;
    fs::remove(dest());
    fs::remove(dest() + ".etag");
    store_.clearRequests();
    serveRaw(data, c.pace);
    HttpClient http;
    Status st = ensure(http, kUrl, dest(), settings_);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(slurp(dest()), data);
    const std::vector<json> requests = getsInOrder();
    std::set<int> connections;
    std::set<int> last;
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_NE(rangeOf(requests[i]), "");
      connections.insert(requests[i]["conn"].get<int>());
      if (i + 4 >= requests.size()) last.insert(requests[i]["conn"].get<int>());
    }
    // The download starts with one request for the whole object.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(rangeOf(requests.front()), "bytes=0-" + std::to_string(data.size() - 1));
    // Once more connections open, that request is cut short: the parts after it cover the rest
    // of the object from where it ends, each byte once.
    std::map<uint64_t, uint64_t> after;  // first byte -> last byte
    for (size_t i = 1; i < requests.size(); ++i) after.insert(boundsOf(requests[i]));
    ASSERT_FALSE(after.empty()) << "more connections were opened";
    EXPECT_GT(after.begin()->first, 0u);
    uint64_t next = after.begin()->first;
    for (const auto& [first, end] : after) {
      EXPECT_EQ(first, next);
      next = end + 1;
    }
    EXPECT_EQ(next, data.size());
    if (c.grows) {
      EXPECT_GE(connections.size(), 4u);
      EXPECT_GE(last.size(), 2u) << "the connections stay to the end";
      // The part after the cut one waits for a new connection: it takes the object's end, asked
      // for before the part in front of it.
      size_t atEnd = 0;
      size_t beforeEnd = 0;
      for (size_t i = 1; i < requests.size(); ++i) {
        if (boundsOf(requests[i]).second == data.size() - 1) atEnd = i;
      }
      for (size_t i = 1; i < requests.size(); ++i) {
        if (boundsOf(requests[i]).second + 1 == boundsOf(requests[atEnd]).first) beforeEnd = i;
      }
      EXPECT_LT(atEnd, beforeEnd) << "the object's end comes early";
    }
    // Where the step is undone (the ramp's own tests weigh that), what the last request takes
    // depends on when: a slowed build can undo it only once the parts meet, so the tail's
    // shape is not asserted here.
  }
}

// Where each range takes long to its first byte, new connections take longer still (their
// connection, handshake and request): the first request goes on well past where the ramp
// steps, so that the bytes in order keep coming until the new connections deliver. (The HEAD
// is answered at once: a slow one opens every connection at the start, see below.)
TEST_F(RangedTransferTest, FirstRequestGoesOnWhileNewConnectionsStart) {
  const std::string data = objectBytes(size_t{16} << 20, 29);
  const double scale = testenv::timeScale();
  constexpr double kRate = 4e6;
  constexpr double kFirstByte = 0.25;
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.firstPartSize = 256 << 10;
  ranges_.settings.partSize = 1 << 20;
  // The cut is at most what the first request brings in the step wait: out of the way, even
  // where an emulator stretches the first-byte delay.
  ranges_.settings.stepWait = std::chrono::duration_cast<std::chrono::milliseconds>(10s * scale);
  json served = route(data, "raw.bin", md5Hex(data));
  served["body_rate"] = kRate / scale;
  json slowRanges = served;
  slowRanges["delay_headers"] = kFirstByte * scale;
  store_.setRoutes(json{{kKey, served}, {"GET " + std::string(kKey), slowRanges}});
  HttpClient http;
  Status st = ensure(http, kUrl, dest(), settings_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(dest()), data);
  uint64_t cut = data.size();
  for (const json& request : gets()) {
    const uint64_t first = boundsOf(request).first;
    if (first > 0) cut = std::min(cut, first);
  }
  ASSERT_LT(cut, data.size()) << "more connections were opened";
  // About three first-byte delays at the rate of a connection: 3 MB (at least 2 here), where
  // a new connection's first bytes are due; firstPartSize alone would be a quarter of one.
  EXPECT_GE(cut, static_cast<uint64_t>(2e6)) << "the first request is cut at byte " << cut;
}

// Where the HEAD alone takes longer than the ramp's first window, so would a new connection:
// every connection opens at the start, each with a part, and none is kept waiting for a window.
TEST_F(RangedTransferTest, SlowHeadOpensEveryConnectionAtOnce) {
  const std::string data = objectBytes(size_t{16} << 20, 31);
  const double scale = testenv::timeScale();
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.firstPartSize = 256 << 10;
  ranges_.settings.partSize = 1 << 20;
  ranges_.settings.probeWindow = std::chrono::duration_cast<std::chrono::milliseconds>(100ms * scale);
  serveRaw(data, {{"body_rate", 4e6 / scale}, {"delay_headers", 0.2 * scale}});
  HttpClient http;
  Status st = ensure(http, kUrl, dest(), settings_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(dest()), data);
  const std::vector<json> requests = getsInOrder();
  const auto connections = static_cast<size_t>(ranges_.settings.connections);
  ASSERT_GE(requests.size(), connections);
  std::set<int> opened;
  for (size_t i = 0; i < connections; ++i) {
    EXPECT_EQ(rangeOf(requests[i]).find("bytes=0-" + std::to_string(data.size() - 1)), std::string::npos)
        << "request " << i << " asks for the whole object";
    opened.insert(requests[i]["conn"].get<int>());
  }
  EXPECT_EQ(opened.size(), connections) << "the first requests go out on as many connections";
}

// The compressed copy on a capped link: the first request, for the whole object, goes to the
// decompressor as it arrives; once more connections open it is cut short, and the decompressor
// goes on from the spool where it ends. Whatever the cut, every byte is installed once and the
// digests are those of the object.
TEST_F(RangedTransferTest, CompressedCopyCutShortGoesOnFromTheSpool) {
  const std::string data = objectBytes(size_t{24} << 20, 23);
  const std::string blob = gzipped(data);
  const double scale = testenv::timeScale();
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.firstPartSize = 256 << 10;
  ranges_.settings.partSize = 512 << 10;
  ranges_.settings.probeWindow = std::chrono::duration_cast<std::chrono::milliseconds>(100ms * scale);
  // The HEAD that chooses the copy goes over a connection made before: a first handshake as
  // slow as a sanitizer's build makes it would take the window's length, and every connection
  // would open at once.
  HttpClient http;
  (void)http.headMeta(std::string(kUrl) + ".gz");
  installAndCheck(Copy::Compressed, data, blob, json{{"body_rate", 2e6 / scale}}, &http);
  if (HasFatalFailure()) return;
  const std::vector<json> requests = getsInOrder();
  ASSERT_GE(requests.size(), 2u) << "more connections were opened";
  EXPECT_EQ(rangeOf(requests.front()), "bytes=0-" + std::to_string(blob.size() - 1));
}

using testenv::heapInUse;

// The target of a raw copy in a temporary file, noting each piece written with the prefix it
// left, and the most heap in use while ranges arrive.
class NotingTarget : public RangedTarget {
 public:
  explicit NotingTarget(const TempFile& file) : file_(file) {}
  const FileHandle& file() const override { return file_.file(); }
  const std::string& path() const override { return file_.path(); }
  const DestDir& dir() const override { return file_.dir(); }
  void rangesWritten(size_t bytes, uint64_t prefix) override {
    peak = std::max(peak, heapInUse());
    pieces.emplace_back(bytes, prefix);
  }
  Status write(std::span<const uint8_t>) override { return Error("a raw copy is written at its offsets"); }

  size_t peak = 0;
  std::vector<std::pair<size_t, uint64_t>> pieces;  // bytes, prefix

 private:
  const TempFile& file_;
};

// What a raw copy fetched as ranges into a temporary file left: the file's bytes, and what its
// target noted.
struct RawRanges {
  std::string bytes;
  size_t peak = 0;
  std::vector<std::pair<size_t, uint64_t>> pieces;
};

// Fetches the object at kUrl as ranges under `settings`, as a raw copy into a temporary file.
void fetchRawRanges(const std::string& dirPath, const RangedSettings& settings, RawRanges& fetched) {
  HttpClient http;
  Result<RemoteMeta> head = http.headMeta(kUrl);
  ASSERT_TRUE(head.ok()) << head.error().message();
  RangePolicy policy{settings};
  RangedChoice choice{*head, policy};
  Result<DestDir> dir = DestDir::open(dirPath);
  ASSERT_TRUE(dir.ok());
  Result<TempFile> file = TempFile::create(*dir, "ranges-");
  ASSERT_TRUE(file.ok()) << file.error().message();
  NotingTarget target(*file);
  Result<std::optional<Downloaded>> got = fetchRanged(http, kUrl, choice, Copy::Raw, target);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // Read back through the handle: a temporary file need not be open to others by its name.
  std::string bytes(static_cast<size_t>(head->contentLength), '\0');
  for (size_t done = 0; done < bytes.size();) {
    std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done);
    Result<size_t> n = platform::readAt(file->file(), rest, done, file->path());
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0u) << "the file ends after " << done << " bytes";
    done += *n;
  }
  fetched = {std::move(bytes), target.peak, std::move(target.pieces)};
}

// A part's response head is freed with the part: what the ranges hold while they arrive
// depends on the connections, not on how many parts have come.
TEST_F(RangedTransferTest, ResponseHeadsAreFreedWithTheirParts) {
  const std::string data = objectBytes(size_t{2} << 20, 13);
  json r = route(data, "raw.bin", md5Hex(data));
  // Small header fields: about 30 KiB on the wire, ten times that as a head in memory.
  for (int i = 0; i < 3000; ++i) r["headers"].push_back(json::array({"x" + std::to_string(i), "v"}));
  store_.setRoutes(json{{kKey, r}});

  const size_t before = heapInUse();
  if (before == 0) GTEST_SKIP() << "the allocator reports no heap in use (a sanitizer's, or msvcrt's)";
  RawRanges fetched;
  // 128 parts of 16 KiB over two connections.
  ASSERT_NO_FATAL_FAILURE(fetchRawRanges(dir_.path(), RangedSettings{2, 1 << 16, 16 << 10, 16 << 10, 0ms}, fetched));
  EXPECT_EQ(fetched.bytes, data);
  EXPECT_EQ(gets().size(), 128u);
  EXPECT_LT(fetched.peak - before, size_t{6} << 20) << "held while the ranges arrived";
}

// What arrives is written in pieces of the parts' share of the write buffer, not per TLS
// record; a part that arrives slowly still hands its bytes to the reader within the delay.
TEST_F(RangedTransferTest, RangesAreWrittenInLargePiecesAndSoon) {
  struct Case {
    const char* name;
    size_t size;
    json pace;
    std::chrono::milliseconds delay;
    size_t fewest;  // pieces
    size_t most;
  };
  const std::vector<Case> cases = {
      // Two parts of 2 MiB, each gathered in 256 KiB.
      {"fast", size_t{4} << 20, json::object(), 10s, 2, 16},
      // Two parts of 512 KiB at 1 MB/s each: without the delay, four pieces in all.
      {"slow", size_t{1} << 20, {{"body_rate", 1'000'000}}, 50ms, 8, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = objectBytes(c.size, 19);
    serveRaw(data, c.pace);
    RangedSettings settings{2, 1 << 16};
    settings.probeWindow = 0ms;
    settings.writeBuffer = 512 << 10;
    settings.writeDelay = c.delay;
    RawRanges fetched;
    ASSERT_NO_FATAL_FAILURE(fetchRawRanges(dir_.path(), settings, fetched));
    EXPECT_EQ(fetched.bytes, data);
    size_t total = 0;
    uint64_t prefix = 0;
    for (const auto& [bytes, reported] : fetched.pieces) {
      EXPECT_LE(bytes, size_t{256} << 10);
      EXPECT_GE(reported, prefix) << "the written prefix only grows";
      total += bytes;
      prefix = reported;
    }
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(prefix, data.size());
    EXPECT_GE(fetched.pieces.size(), c.fewest);
    EXPECT_LE(fetched.pieces.size(), c.most);
  }
}

// A range that breaks fails its attempt; the next attempt fetches every range again.
TEST_F(RangedTransferTest, RangeResetMidwayFailsOnlyThatAttempt) {
  const std::string data = objectBytes(size_t{1} << 20);
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.probeWindow = 0ms;  // the parts as planned, the faulty one among them
  const uint64_t third = 2 * (data.size() / 8);
  serveRaw(data, {{"range_faults", {{std::to_string(third), {{"responses", json::array({{{"reset_after", 40000}}, json::object()})}}}}}});

  HttpClient http;
  Status st = ensure(http, kUrl, dest(), settings_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(dest()), data);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  size_t thirdRange = 0;
  for (const json& request : gets()) thirdRange += rangeOf(request).starts_with("bytes=" + std::to_string(third) + "-");
  EXPECT_EQ(thirdRange, 2u);
}

// The object changed, or a range fails for good: every attempt fails, nothing is installed, and
// where the compressed copy fails the raw one (chosen by no HEAD) comes in one stream.
TEST_F(RangedTransferTest, ChangedObjectOrFailedRangeFailsTheAttempts) {
  const std::string data = objectBytes(size_t{1} << 20, 7);
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.probeWindow = 0ms;  // the parts as planned, the faulty one among them
  const std::string fifth = std::to_string(4 * (data.size() / 8));
  const std::string other = std::string(32, 'e');
  struct Case {
    const char* name;
    json extra;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"412 from one range", {{"range_faults", {{fifth, {{"status", 412}}}}}}, "changed during the download"},
      // The object changed after the HEAD: the server refuses the condition of every range.
      {"ETag changed after the HEAD", {{"headers", {{"ETag", "\"" + other + "\""}, {"Accept-Ranges", "bytes"}}}},
       "changed during the download"},
      // ... or ignores it, and the changed ETag shows in the ranges it sends.
      {"changed ETag in a range",
       {{"ignore_if_match", true}, {"range_faults", {{fifth, {{"headers", {{"ETag", "\"" + other + "\""}}}}}}}},
       "ETag \"" "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee" "\" instead of"},
      {"wrong Content-Range", {{"range_faults", {{fifth, {{"content_range", "bytes 0-9/1048576"}}}}}},
       "Content-Range \"bytes 0-9/1048576\""},
      {"server error on one range", {{"range_faults", {{fifth, {{"status", 503}}}}}}, "HTTP 503: GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.clearRequests();
    json r = route(data, "raw.bin", md5Hex(data));
    json head = r;
    r.update(c.extra);
    store_.setRoutes(json{{kKey, r}, {std::string("HEAD ") + kKey, head}});
    HttpClient http;
    Status st = ensure(http, kUrl, dest(), settings_);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(strays(), std::vector<std::string>{});
    // Three attempts, all of them ranged (the other ranges of an attempt may end before their
    // requests go out).
    std::vector<json> requests = gets();
    size_t faulty = 0;
    for (const json& request : requests) {
      EXPECT_NE(rangeOf(request), "");
      faulty += rangeOf(request).starts_with("bytes=" + fifth + "-");
    }
    EXPECT_GE(requests.size(), 3u);
    if (c.extra.contains("range_faults")) {
      EXPECT_EQ(faulty, 3u);
    }
    EXPECT_FALSE(ranges_.refused);
  }

  // The compressed copy's ranges fail: after its attempts the raw copy comes in one stream.
  const std::string blob = gzipped(data);
  std::ofstream(store_.stateDir() / "raw.bin", std::ios::binary) << data;
  json gz = route(blob, "gz.bin", md5Hex(blob));
  gz["range_faults"] = {{"0", {{"status", 412}}}};
  store_.clearRequests();
  store_.setRoutes(json{{std::string(kKey) + ".gz", gz}, {kKey, route(data, "raw.bin", md5Hex(data))}});
  HttpClient http;
  Status st = ensure(http, kUrl, dest(), settings_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(dest()), data);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  // Ranges of a failed attempt may reach the store after the stream that replaced them.
  std::vector<std::string> whole;
  for (const json& request : gets()) {
    if (rangeOf(request).empty()) whole.push_back(request["path"]);
  }
  EXPECT_EQ(whole, std::vector<std::string>{"/release/lib.so"});
}

// A range that fails ends the download at once: the other ranges' transfers are cut short,
// also one whose server has stopped sending, rather than left to run out their time limit.
TEST_F(RangedTransferTest, FailedRangeEndsTheDownloadWhileAnotherStalls) {
  if (std::string_view(build::kTargetOs) == "windows") {
    // The ranges close the stalled request's handle, which ends a waiting WinHTTP call with
    // ERROR_WINHTTP_OPERATION_CANCELLED on Windows; Wine 8 lets the call wait on.
    GTEST_SKIP() << "not under Wine's WinHTTP: closing a request handle does not end a read waiting on it";
  }
  const std::string data = objectBytes(size_t{1} << 20, 19);
  ranges_.settings.minimumSize = 1 << 16;
  ranges_.settings.probeWindow = 0ms;
  settings_.retry.attempts = 1;
  const std::string fifth = std::to_string(4 * (data.size() / 8));
  serveRaw(data, {{"range_faults", {{"0", {{"stall_after", 1000}}}, {fifth, {{"status", 503}}}}}});
  HttpSettings limits;
  limits.getTimeLimit = 60s;
  HttpClient http(limits);
  const auto start = std::chrono::steady_clock::now();
  Status st = ensure(http, kUrl, dest(), settings_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("HTTP 503: GET "), std::string::npos) << st.error().message();
  EXPECT_LT(took, 30s) << "held up by the stalled range";
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// A compressed copy whose bytes do not match its ETag, or are no gzip stream, fails as it does
// in one stream.
TEST_F(RangedTransferTest, CompressedRangesKeepTheDigestAndStreamRules) {
  const std::string data = objectBytes(size_t{1} << 20, 3);
  const std::string blob = gzipped(data);
  ranges_.settings.minimumSize = 1 << 16;
  std::string corrupt = blob;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  std::string truncated = blob.substr(0, blob.size() - 9);
  struct Case {
    const char* name;
    std::string body;
    std::string etag;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", blob, std::string(32, 'a'), "compressed integrity check failed: expected aaaa"},
      {"corrupt stream, no MD5 ETag", corrupt, "abc-2", "gzip decompression failed for "},
      {"truncated stream", truncated, md5Hex(truncated), "gzip decompression failed for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.setRoutes(json{{std::string(kKey) + ".gz", route(c.body, "gz.bin", c.etag)}});
    HttpClient http;
    const std::string url = std::string(kUrl) + ".gz";
    Result<RemoteMeta> head = http.headMeta(url);
    ASSERT_TRUE(head.ok()) << head.error().message();
    RangedChoice choice{*head, ranges_};
    Result<std::string> st = downloadCopy(http, Destination::open(dest()).value(), url, Copy::Compressed, &choice);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(strays(), std::vector<std::string>{});
    for (const json& request : gets()) EXPECT_NE(rangeOf(request), "");
  }
}

// Servers that do not serve ranges as asked get one stream, within the same attempt, and so do
// later downloads of the run; objects that should not be ranged never are.
TEST_F(RangedTransferTest, OneStreamWhereRangesAreNotServedOrNotWanted) {
  const std::string data = objectBytes(size_t{1} << 20, 5);
  struct Case {
    const char* name;
    json extra;
    bool acceptRanges;
    int connections;
    int64_t minimumSize;
    bool refusal;  // whether a range request is made and refused
  };
  const std::vector<Case> cases = {
      {"range answered with 200", {{"ranges", false}}, true, 8, 1 << 16, true},
      {"206 without Content-Range", {{"range_faults", {{"0", {{"content_range", nullptr}}}}}}, true, 8, 1 << 16, true},
      {"no Accept-Ranges", json::object(), false, 8, 1 << 16, false},
      {"under the size threshold", json::object(), true, 8, (1 << 20) + 1, false},
      {"one connection", json::object(), true, 1, 1 << 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest());
    fs::remove(dest() + ".etag");
    store_.clearRequests();
    json r = route(data, "raw.bin", md5Hex(data), c.acceptRanges);
    if (!c.acceptRanges) r["ranges"] = true;  // the server could, but does not say so
    r.update(c.extra);
    store_.setRoutes(json{{kKey, r}});
    ranges_ = RangePolicy{};  // a new run
    ranges_.settings.connections = c.connections;
    ranges_.settings.minimumSize = c.minimumSize;

    HttpClient http;
    Status st = ensure(http, kUrl, dest(), settings_);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(slurp(dest()), data);
    EXPECT_EQ(slurp(dest() + ".etag"), md5Hex(data));
    EXPECT_EQ(strays(), std::vector<std::string>{});
    EXPECT_EQ(ranges_.refused, c.refusal);
    std::vector<json> requests = gets();
    ASSERT_FALSE(requests.empty());
    // The store may log an abandoned range request after the stream that replaced it.
    size_t ranged = 0;
    for (const json& request : requests) ranged += !rangeOf(request).empty();
    EXPECT_EQ(requests.size() - ranged, 1u) << "the installed copy came in one stream";
    EXPECT_EQ(ranged > 0, c.refusal);

    if (c.refusal) {
      // Another artifact of the same run: one stream straight away.
      store_.clearRequests();
      fs::remove(dest());
      fs::remove(dest() + ".etag");
      Status again = ensure(http, kUrl, dest(), settings_);
      ASSERT_TRUE(again.ok()) << again.error().message();
      for (const json& request : gets()) EXPECT_EQ(rangeOf(request), "");
    }
  }
}

// A range response carries no checksum: the one the HEAD reported is verified, for the raw and
// the compressed copy alike, and proves an object whose ETag is no MD5.
TEST_F(RangedTransferTest, RangesAreCheckedAgainstTheChecksumOfTheHead) {
  const std::string data = objectBytes(size_t{1} << 20, 11);
  const std::string blob = gzipped(data);
  ranges_.settings.minimumSize = 1 << 16;
  struct Case {
    const char* name;
    Copy copy;
    const char* value;
    const char* on;
    const char* outcome;  // a line of the log, or the start of the error
    bool installs;
  };
  const std::vector<Case> cases = {
      {"raw, right", Copy::Raw, "right", "both", "lib.so verified by CRC64NVME checksum (multipart ETag \"abc-2\")", true},
      {"gz, right", Copy::Compressed, "right", "both", "lib.so verified by CRC64NVME checksum (multipart ETag \"abc-2\")", true},
      {"raw, wrong", Copy::Raw, "wrong", "both", "download attempt failed: integrity check failed: expected CRC64NVME", false},
      {"gz, wrong", Copy::Compressed, "wrong", "HEAD", "download attempt failed: compressed integrity check failed: expected CRC64NVME", false},
      {"raw, only on GET", Copy::Raw, "wrong", "GET", "multipart ETag \"abc-2\" is not an MD5; skipping content check", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest());
    fs::remove(dest() + ".etag");
    store_.clearRequests();
    const std::string& served = c.copy == Copy::Raw ? data : blob;
    json r = route(served, "object.bin", "abc-2");
    r["checksum"] = json{{"algorithm", "crc64nvme"}, {"value", c.value}, {"on", c.on}};
    const std::string key = c.copy == Copy::Raw ? std::string(kKey) : std::string(kKey) + ".gz";
    store_.setRoutes(json{{key, r}});
    settings_.retry.attempts = 1;

    HttpClient http;
    ::testing::internal::CaptureStderr();
    Status st = ensure(http, kUrl, dest(), settings_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const json& request : gets()) {
      // The raw fall-back after a failed compressed copy was chosen by no HEAD: one stream.
      const bool ofCopy = (request["path"].get<std::string>().ends_with(".gz")) == (c.copy == Copy::Compressed);
      if (ofCopy) {
        EXPECT_NE(rangeOf(request), "") << "every GET of the chosen copy was a range";
      }
    }
    if (c.installs) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(slurp(dest()), data);
      EXPECT_NE(log.find(c.outcome), std::string::npos) << log;
    } else {
      // A compressed copy falls back to the raw one, which this store lacks: the log tells.
      ASSERT_FALSE(st.ok());
      EXPECT_NE(log.find(c.outcome), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(dest()));
    }
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// Every range connection has the TLS handshake limit of the tool's other requests.
TEST_F(RangedTransferTest, StalledHandshakeOfARangeTimesOut) {
  store_.setRoutes(json{{"hosts", {{"silent.test", {{"tls", "stall"}}}}},
                        {"silent.test/lib.so", {{"body_text", "never"}}}});
  HttpSettings limits;
  limits.handshakeTimeLimit = 300ms;
  HttpClient http(limits);
  RemoteMeta head;
  head.etag = "abc-2";
  head.contentLength = 1 << 20;
  head.acceptsByteRanges = true;
  RangePolicy policy{RangedSettings{4, 1 << 16}};
  RangedChoice choice{head, policy};
  Result<std::string> got =
      downloadCopy(http, Destination::open(dest()).value(), "https://silent.test/lib.so", Copy::Raw, &choice);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("TLS handshake timed out"), std::string::npos) << got.error().message();
  EXPECT_TRUE(got.error().holds(ErrorKind::Timeout));
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// An up-to-date artifact costs the same requests as without ranges: one HEAD.
TEST_F(RangedTransferTest, UpToDateRunMakesOnlyTheHead) {
  const std::string data = objectBytes(size_t{1} << 20, 9);
  ranges_.settings.minimumSize = 1 << 16;
  serveRaw(data);
  HttpClient http;
  ASSERT_TRUE(ensure(http, kUrl, dest(), settings_).ok());
  store_.clearRequests();
  ASSERT_TRUE(ensure(http, kUrl, dest(), settings_).ok());
  std::vector<std::string> methods;
  for (const json& request : store_.requests()) methods.push_back(request["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "HEAD"}));  // the .gz copy's, then the raw one's
}

}  // namespace
}  // namespace corvath
