/*
 * Runs the decoders behind GzipDecoder over gzip streams built in memory with zlib, some whole and
 * some cut or altered, and checks output, error text and header state. gzipMember makes the input,
 * decode pushes it through feed and then finish in chosen piece sizes, and errorOf reduces the
 * result to one message the tables can compare. The parameterised suite runs each test once per
 * engine name, while the GzipEnginesTest cases compare the engines with each other and with what
 * the build declares. Data and piece sizes come from fixed seeds, so a failing case can be
 * repeated.
 */
#include "gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace corvath {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_view_literals;

// Taking a string_view lets callers pass sv literals with embedded zero bytes: "XY\x02\x00hi"sv
// arrives as 6 bytes, where a plain C string would end after 3.
Bytes byteVector(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins compressed members into one multi-member stream, and joins plain texts the same way to get
// the output expected from it.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Text-like data that compresses well but still needs matches and literals.
Bytes sampleText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"corvath ", "library ", "release ", "\n", "0x7f45 ",
                                       "symbol_table ", "gzip ", "member ", "trailer ", "\t"};
  std::mt19937 rng(seed);
  Bytes out;
  // The loop is last entered at size - 1 bytes and then adds at most 13 for the longest word plus
  // 1 random byte, so it ends at size + 13 or less and never outgrows the reserve.
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::strlen(w));
    // About one word in 16 is followed by a random byte, which breaks up the repetition that the
    // ten fixed words would otherwise give.
    if (rng() % 16 == 0) out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(size);
  return out;
}

// Data with no repetition to exploit, for the cases where compression gains nothing.
Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Optional header fields for gzipMember. An empty name, comment or extra leaves that field out of
// the header altogether; it does not write an empty one.
struct HeaderFields {
  std::string name;
  std::string comment;
  Bytes extra;
  bool headerCrc = false;
};

// One gzip member written by zlib's own gzip wrapper.
Bytes gzipMember(const Bytes& data, int level = 6, const HeaderFields* fields = nullptr) {
  z_stream zs{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header head{};
  // zlib keeps pointers into gz_header and reads them only while deflate writes the header, so
  // head and these copies must outlive the deflate call. They are declared outside the if block
  // for that reason; the copies also supply the non-const pointers zlib asks for.
  std::string name, comment;
  Bytes extra;
  if (fields != nullptr) {
    name = fields->name;
    comment = fields->comment;
    extra = fields->extra;
    head.name = name.empty() ? nullptr : reinterpret_cast<Bytef*>(name.data());
    head.comment = comment.empty() ? nullptr : reinterpret_cast<Bytef*>(comment.data());
    head.extra = extra.empty() ? nullptr : extra.data();
    head.extra_len = static_cast<uInt>(extra.size());
    head.hcrc = fields->headerCrc ? 1 : 0;
    head.os = 3;
    // This has to come after deflateInit2 and before the first deflate, which writes the header.
    EXPECT_EQ(deflateSetHeader(&zs, &head), Z_OK);
  }
  // A single Z_FINISH call must write the whole member, so the buffer is sized for the worst case.
  // Were it too small, deflate would not return Z_STREAM_END and the expectation below would fail.
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 1024);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Tests find the trailer by counting back from the end of the member, so the spare buffer space
  // has to go.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Length of the header zlib writes without optional fields.
constexpr size_t kPlainHeaderSize = 10;

// What one pass through a decoder left behind. When a feed fails, finished keeps its default
// success value, so look at fed first, as errorOf does. Output holds whatever reached the sink,
// also when decoding failed later.
struct Decoded {
  Status fed;        // the first failing feed, or success
  Status finished;   // finish(), only called when every feed succeeded
  Bytes output;
  bool headerComplete = false;
  size_t largestPiece = 0;
};

// Feeds `input` in pieces whose sizes cycle through `splits` (0 means all at once).
Decoded decode(GzipDecoder& dec, const Bytes& input, std::vector<size_t> splits = {0}) {
  Decoded r;
  const GzipDecoder::Output sink = [&](std::span<const uint8_t> piece) -> Status {
    r.output.insert(r.output.end(), piece.begin(), piece.end());
    r.largestPiece = std::max(r.largestPiece, piece.size());
    return {};
  };
  size_t pos = 0;
  // Empty input skips the loop, so fed stays a success and finish() alone decides the outcome.
  for (size_t i = 0; pos < input.size(); ++i) {
    const size_t want = splits[i % splits.size()];
    // The last piece is clipped to what is left: 12 bytes with splits {2, 3, 5, 7} go in as 2, 3,
    // 5 and 2. The list must not be empty, because the index is taken modulo its size.
    const size_t n = want == 0 ? input.size() - pos : std::min(want, input.size() - pos);
    r.fed = dec.feed(std::span(input).subspan(pos, n), sink);
    pos += n;
    // Stopping here keeps the first error in r.fed; another feed would overwrite it.
    if (!r.fed) break;
  }
  if (r.fed) r.finished = dec.finish();
  r.headerComplete = dec.headerComplete();
  return r;
}

std::vector<size_t> randomSplits(uint32_t seed, size_t maxPiece) {
  std::mt19937 rng(seed);
  std::vector<size_t> s(97);
  // Sizes run from 1 to maxPiece. The 1 matters, since decode reads a size of 0 as "all the rest".
  for (auto& v : s) v = 1 + rng() % maxPiece;
  return s;
}

// Gives the message of the one step that failed, or an empty string on success, so a table row
// needs just the expected text.
std::string errorOf(const Decoded& r) {
  if (!r.fed) return r.fed.error().message();
  if (!r.finished) return r.finished.error().message();
  return "";
}

// rfind with position 0 can match only at the very start, so it does not search the rest of the
// string.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Only where this build's target has no ISA-L package (Debian builds it for amd64 and arm64),
// which GzipEnginesTest checks against CORVATH_EXPECTED_GZIP_ENGINE.
constexpr const char* kNoIsal = "built without ISA-L: Debian packages it for Linux on amd64 and arm64 only";

class GzipDecoderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so make() is not asked for an engine
    // that is absent and run() can dereference its result.
    if (GetParam() == "isal" && !GzipDecoder::createIsal()) GTEST_SKIP() << kNoIsal;
  }
  std::unique_ptr<GzipDecoder> make() const {
    return GetParam() == "isal" ? GzipDecoder::createIsal() : GzipDecoder::createZlib();
  }
  // Each run gets a new decoder, so a failed state from one table row cannot leak into the next.
  Decoded run(const Bytes& input, std::vector<size_t> splits = {0}) const {
    auto dec = make();
    return decode(*dec, input, std::move(splits));
  }
};

TEST_P(GzipDecoderTest, DecodesStreamsUnderEveryChunking) {
  const Bytes text = sampleText(300'000, 1);
  const Bytes noise = randomBytes(70'000, 2);
  HeaderFields all{"corvath-linux-386.so", "built by ci", byteVector("AB\x04\x00test"sv), true};
  HeaderFields nameOnly{"x.so", "", {}, false};
  struct Case {
    const char* what;
    Bytes gz;
    Bytes plain;
  };
  // Nine streams, each paired with the plain bytes it must give. For several members that is their
  // contents joined with nothing in between, and an empty member adds nothing.
  const Case cases[] = {
      {"single member", gzipMember(text), text},
      {"empty payload", gzipMember({}), {}},
      {"output exactly two buffers long", gzipMember(sampleText(size_t{512} << 10, 13)),
       sampleText(size_t{512} << 10, 13)},
      {"stored blocks", gzipMember(noise, 0), noise},
      {"incompressible at level 9", gzipMember(noise, 9), noise},
      {"two members", concat({gzipMember(text, 1), gzipMember(noise)}), concat({text, noise})},
      {"empty member between members",
       concat({gzipMember(byteVector("abc")), gzipMember({}), gzipMember(byteVector("def"))}),
       byteVector("abcdef")},
      {"all optional header fields", gzipMember(text, 6, &all), text},
      {"name then a second member with every field",
       concat({gzipMember(byteVector("first"), 6, &nameOnly), gzipMember(text, 6, &all)}),
       concat({byteVector("first"), text})},
  };
  // Each stream is decoded under all six chunkings, 54 runs in total. {1} puts a feed boundary
  // between every two bytes, so headers, blocks and trailers are all split somewhere; the random
  // lists move the boundaries about.
  const std::vector<std::vector<size_t>> chunkings = {
      {0}, {1}, {2, 3, 5, 7}, randomSplits(11, 40), randomSplits(12, 5000), {65536}};
  for (const Case& c : cases) {
    for (const auto& splits : chunkings) {
      SCOPED_TRACE(std::string(c.what) + ", first piece " + std::to_string(splits[0]));
      const Decoded r = run(c.gz, splits);
      ASSERT_TRUE(r.fed) << r.fed.error().message();
      ASSERT_TRUE(r.finished) << r.finished.error().message();
      EXPECT_TRUE(r.headerComplete);
      // Sizes are asserted first, so a mismatch shows two numbers. Comparing with == inside
      // EXPECT_TRUE keeps the byte vectors themselves out of the failure message.
      ASSERT_EQ(r.output.size(), c.plain.size());
      EXPECT_TRUE(r.output == c.plain);
    }
  }
}

TEST_P(GzipDecoderTest, RejectsWhatIsNotAGzipHeader) {
  const Bytes good = gzipMember(byteVector("payload"));
  // Works on a copy, so each row differs from the valid member in one byte: offset 1 is the second
  // magic byte, 2 the method and 3 the flags.
  auto patched = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  };
  // A wrong byte is reported as an invalid header, while a correct but short prefix is an
  // unexpected EOF. The empty body has its own message, and it comes from finish(), since decode
  // never calls feed for it.
  const Case cases[] = {
      {"empty body", {}, "gzip: empty stream"},
      {"plain text", byteVector("<Error>AccessDenied</Error>"), "gzip: invalid header (not gzip data)"},
      {"second magic byte wrong", patched(1, 0x8c), "gzip: invalid header (not gzip data)"},
      {"method is not deflate", patched(2, 7), "gzip: invalid header (unsupported compression method)"},
      {"reserved flag bit", patched(3, 0x20), "gzip: invalid header (reserved flag bits set)"},
      {"just the magic", {0x1f, 0x8b}, "unexpected EOF"},
      {"fixed header cut short", Bytes(good.begin(), good.begin() + 9), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    for (size_t split : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (split ? ", byte by byte" : ""));
      const Decoded r = run(c.input, {split});
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_FALSE(r.headerComplete);
      EXPECT_TRUE(r.output.empty());
    }
  }
}

TEST_P(GzipDecoderTest, ChecksOptionalHeaderFields) {
  const HeaderFields fields{"name.so", "a comment", byteVector("XY\x02\x00hi"sv), true};
  const Bytes good = gzipMember(byteVector("content"), 6, &fields);
  // 10 fixed bytes, extra length and field (2 + 6), name (8), comment (10), header CRC (2).
  const size_t headerSize = 10 + 8 + 8 + 10 + 2;
  // One flag bit for each optional field: header CRC, extra, name and comment. The offsets used
  // below hold only if zlib wrote all four, hence an assertion that ends the test.
  ASSERT_EQ(good[3], 0x02 | 0x04 | 0x08 | 0x10);

  Bytes badCrc = good;
  // headerSize is 38, so this alters byte 37, the last byte of the stored header CRC.
  badCrc[headerSize - 1] ^= 0x01;
  Bytes badName = good;
  // Offset 18 is the first letter of the name, after 10 fixed bytes and 8 for the extra field. The
  // flip turns "n" into "N", which leaves the field lengths alone, so the checksum is all that can
  // reveal it.
  badName[10 + 8] ^= 0x20;  // the header CRC no longer matches

  for (const Bytes* input : {&badCrc, &badName}) {
    const Decoded r = run(*input, {1});
    EXPECT_EQ(errorOf(r), "gzip: invalid header (header checksum mismatch)");
    EXPECT_FALSE(r.headerComplete);
  }
  // Cut anywhere inside the optional fields: still an incomplete header.
  for (size_t cut = 10; cut < headerSize; ++cut) {
    const Decoded r = run(Bytes(good.begin(), good.begin() + cut));
    EXPECT_EQ(errorOf(r), "unexpected EOF") << "cut at " << cut;
    EXPECT_FALSE(r.headerComplete) << "cut at " << cut;
  }
  const Decoded whole = run(good, {3});
  EXPECT_TRUE(whole.finished);
  EXPECT_TRUE(whole.output == byteVector("content"));
}

// Cutting a valid stream anywhere but at a member boundary must fail at the end of input, and
// the header counts as complete exactly when the cut lies past the first member's header.
TEST_P(GzipDecoderTest, EveryTruncationFails) {
  const Bytes first = gzipMember(sampleText(2000, 3));
  const Bytes second = gzipMember(byteVector("tail"));
  const Bytes both = concat({first, second});
  // Starts at 1 because a cut at 0 gives an empty stream, which has a different error.
  for (size_t cut = 1; cut < both.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded r = run(Bytes(both.begin(), both.begin() + cut));
    // Here the first member is whole and nothing follows, which is a valid stream in itself.
    if (cut == first.size()) {
      EXPECT_TRUE(r.finished);
      continue;
    }
    EXPECT_EQ(errorOf(r), "unexpected EOF");
    // With a plain header of 10 bytes, a cut at 9 must report false and a cut at 10 true. Cuts
    // inside the second member also report true.
    EXPECT_EQ(r.headerComplete, cut >= kPlainHeaderSize);
  }
}

TEST_P(GzipDecoderTest, RejectsCorruptMembers) {
  const Bytes plain = sampleText(50'000, 4);
  const Bytes good = gzipMember(plain);
  const size_t n = good.size();
  auto flipped = [&](size_t at, uint8_t mask) {
    Bytes b = good;
    b[at] ^= mask;
    return b;
  };
  Bytes badBlockType = good;
  // In the first byte of a deflate block, bit 0 marks the last block and bits 1 and 2 hold the
  // type. Setting both type bits gives 3 whatever zlib had chosen.
  badBlockType[kPlainHeaderSize] |= 0x06;  // block type 3 is reserved

  struct Case {
    const char* what;
    Bytes input;
    const char* errorPrefix;
  };
  // The trailer is the last 8 bytes, little-endian: CRC-32 at n - 8 to n - 5, then ISIZE at n - 4
  // to n - 1. Flipping the lowest and the highest byte of each shows that the full 32 bits are
  // compared. The block type row stops at the open bracket, so the detail after it is not checked.
  const Case cases[] = {
      {"CRC-32", flipped(n - 8, 0x01), "gzip: invalid checksum"},
      {"CRC-32 high byte", flipped(n - 5, 0x80), "gzip: invalid checksum"},
      {"ISIZE", flipped(n - 4, 0x01), "gzip: invalid checksum"},
      {"ISIZE high byte", flipped(n - 1, 0x80), "gzip: invalid checksum"},
      {"reserved block type", badBlockType, "gzip: corrupt deflate data ("},
      {"corrupt trailer of a later member", concat({good, flipped(n - 6, 0x10)}), "gzip: invalid checksum"},
  };
  for (const Case& c : cases) {
    for (size_t split : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (split ? ", byte by byte" : ""));
      const Decoded r = run(c.input, {split});
      EXPECT_TRUE(startsWith(errorOf(r), c.errorPrefix)) << errorOf(r);
      // All the damage lies behind the first member's header, so that header still counts as
      // complete.
      EXPECT_TRUE(r.headerComplete);
      EXPECT_FALSE(r.fed) << "the error should surface while feeding";
    }
  }
}

TEST_P(GzipDecoderTest, ChecksWhatFollowsAMember) {
  const Bytes plain = sampleText(10'000, 5);
  const Bytes good = gzipMember(plain);
  const Bytes next = gzipMember(byteVector("next"));
  Bytes nextBadMethod = next;
  nextBadMethod[2] = 9;
  struct Case {
    const char* what;
    Bytes tail;
    const char* error;
  };
  // A lone 0x1f may be the start of another member, so ending there is an unexpected EOF; once
  // 0x00 follows it, the bytes can only be garbage. Dropping 9 bytes removes the 8-byte trailer
  // and one byte of the body, while dropping 3 cuts inside the trailer.
  const Case cases[] = {
      {"text after a member", byteVector("garbage"), "gzip: trailing garbage after member"},
      {"zero padding", Bytes(512, 0), "gzip: trailing garbage after member"},
      {"magic byte then garbage", {0x1f, 0x00}, "gzip: trailing garbage after member"},
      {"lone first magic byte", {0x1f}, "unexpected EOF"},
      {"incomplete second header", Bytes(next.begin(), next.begin() + 6), "unexpected EOF"},
      {"second member cut in its body", Bytes(next.begin(), next.end() - 9), "unexpected EOF"},
      {"second member cut in its trailer", Bytes(next.begin(), next.end() - 3), "unexpected EOF"},
      {"second header with a bad method", nextBadMethod, "gzip: invalid header (unsupported compression method)"},
  };
  for (const Case& c : cases) {
    // The list {good.size(), 1} ends the first feed exactly at the member boundary, then sends one
    // byte of the tail alone and the rest after it. The decoder must therefore carry its state
    // between members across calls.
    for (const auto& splits : std::vector<std::vector<size_t>>{{0}, {1}, {good.size(), 1}}) {
      SCOPED_TRACE(std::string(c.what) + ", first piece " + std::to_string(splits[0]));
      const Decoded r = run(concat({good, c.tail}), splits);
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_TRUE(r.headerComplete);
      // Output may be longer than plain, since a second member cut short can have delivered some
      // of its bytes already. Only the first plain.size() bytes are compared.
      ASSERT_GE(r.output.size(), plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.output.begin()))
          << "the sound member is still delivered";
    }
  }
}

TEST_P(GzipDecoderTest, SinkErrorStopsDecodingAndIsReturnedUnchanged) {
  // At 2,000,000 bytes the output needs at least eight pieces of 256 KiB, the limit checked in the
  // large stream test. A decoder that carried on after the error would thus call the sink again
  // and raise the count above 1.
  const Bytes gz = gzipMember(sampleText(2'000'000, 6), 1);
  auto dec = make();
  int calls = 0;
  const Error sinkError = Error::wrap("write part file", Error("disk full", ErrorKind::Timeout));
  const GzipDecoder::Output failing = [&](std::span<const uint8_t>) -> Status {
    ++calls;
    return sinkError;
  };
  const Status st = dec->feed(gz, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write part file: disk full");
  EXPECT_EQ(st.error().cause(), sinkError.cause()) << "the very same cause, not a rewording";
  EXPECT_TRUE(st.error().holds(ErrorKind::Timeout));
  EXPECT_EQ(calls, 1);

  // The decoder stays failed: no more output, the same error again.
  const Status again = dec->feed(gz, failing);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "write part file: disk full");
  // finish() must fail too, so a caller that checks only the last call still learns of the error.
  EXPECT_FALSE(dec->finish());
}

TEST_P(GzipDecoderTest, DecodesLargeStreamInBoundedPieces) {
  constexpr size_t kSize = size_t{64} << 20;
  // Being static, the plain data and its compressed form are built once and shared by the runs for
  // both engines.
  static const Bytes plain = [] {
    // Repeat a 1 MiB block with a varying prefix so the output is not periodic at 32 KiB.
    const Bytes block = sampleText(size_t{1} << 20, 7);
    Bytes all;
    all.reserve(kSize);
    for (uint32_t i = 0; all.size() < kSize; ++i) {
      const Bytes tag = byteVector("block " + std::to_string(i) + "\n");
      all.insert(all.end(), tag.begin(), tag.end());
      all.insert(all.end(), block.begin(), block.end());
    }
    // The loop stops after 64 blocks of 1 MiB, and their tags add 10 * 8 + 54 * 9 = 566 bytes,
    // which are cut off here.
    all.resize(kSize);
    return all;
  }();
  static const Bytes gz = gzipMember(plain, 1);

  auto dec = make();
  size_t offset = 0;
  size_t largest = 0;
  bool same = true;
  const GzipDecoder::Output sink = [&](std::span<const uint8_t> piece) -> Status {
    largest = std::max(largest, piece.size());
    // The order of these tests matters: the bounds check comes before memcmp, so a decoder that
    // produces too much is reported as a mismatch and does not cause a read past the end of plain.
    same = same && offset + piece.size() <= plain.size() &&
           std::memcmp(piece.data(), plain.data() + offset, piece.size()) == 0;
    offset += piece.size();
    return {};
  };
  for (size_t pos = 0; pos < gz.size(); pos += 16384) {
    ASSERT_TRUE(dec->feed(std::span(gz).subspan(pos, std::min<size_t>(16384, gz.size() - pos)), sink));
  }
  EXPECT_TRUE(dec->finish());
  EXPECT_EQ(offset, plain.size());
  EXPECT_TRUE(same);
  // No piece may exceed 262144 bytes although the whole output is 64 MiB, so pieces do not grow
  // with the stream.
  EXPECT_LE(largest, size_t{256} << 10);
}

// Both engines must agree on every damaged stream: the same verdict, the same output.
TEST(GzipEnginesTest, AgreeOnDamagedStreams) {
  if (!GzipDecoder::createIsal()) GTEST_SKIP() << kNoIsal;
  const Bytes good = concat({gzipMember(sampleText(20'000, 8)), gzipMember(randomBytes(3000, 9), 0),
                             gzipMember(sampleText(5000, 10), 9)});
  std::mt19937 rng(42);
  int failures = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    Bytes damaged = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The mask lies between 1 and 255, never 0, so every flip changes its byte, though two flips
    // at one position can cancel out.
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    const std::vector<size_t> splits = randomSplits(static_cast<uint32_t>(trial), 3000);
    auto z = GzipDecoder::createZlib();
    auto i = GzipDecoder::createIsal();
    const Decoded a = decode(*z, damaged, splits);
    const Decoded b = decode(*i, damaged, splits);
    const bool okA = a.fed && a.finished;
    const bool okB = b.fed && b.finished;
    // Only the verdicts must match. The messages may differ between engines and are printed to
    // help find the cause.
    ASSERT_EQ(okA, okB) << "trial " << trial << ": zlib '" << errorOf(a) << "', isal '" << errorOf(b) << "'";
    ASSERT_EQ(a.headerComplete, b.headerComplete) << "trial " << trial;
    // For rejected streams the partial output is not compared; bytes have to agree only where both
    // engines accept the stream.
    if (okA) {
      ASSERT_TRUE(a.output == b.output) << "trial " << trial;
    }
    failures += okA ? 0 : 1;
  }
  // Guards against both engines agreeing simply by accepting everything. The threshold is below
  // 1500 because some damage can go unnoticed, such as a changed timestamp in a header that
  // carries no CRC.
  EXPECT_GT(failures, 1000) << "most damage must be detected";
}

TEST(GzipEnginesTest, IsalPresentExactlyWhenBuiltWithIt) {
#ifdef CORVATH_HAVE_ISAL
  EXPECT_NE(GzipDecoder::createIsal(), nullptr);
#else
  EXPECT_EQ(GzipDecoder::createIsal(), nullptr);
#endif
  // create() must return a working decoder in either kind of build, so it is checked outside the
  // conditional part.
  auto dec = GzipDecoder::create();
  ASSERT_NE(dec, nullptr);
  const Decoded r = decode(*dec, gzipMember(byteVector("hello")));
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.output == byteVector("hello"));
}

// Each build decodes with the engine expected of its target (ISA-L where Debian packages it:
// x86-64 and 64-bit Arm), so a build that silently lost ISA-L fails here.
TEST(GzipEnginesTest, BuildDecodesWithTheEngineExpectedOfItsTarget) {
  EXPECT_STREQ(GzipDecoder::create()->engine(), CORVATH_EXPECTED_GZIP_ENGINE);
  EXPECT_STREQ(GzipDecoder::createZlib()->engine(), "zlib");
  if (auto isal = GzipDecoder::createIsal()) {
    EXPECT_STREQ(isal->engine(), "isal");
  }
}

// The names given here are the strings SetUp and make() compare with, and they also become the
// test suffix, as in Engines/GzipDecoderTest.EveryTruncationFails/zlib. GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, GzipDecoderTest, ::testing::Values("zlib", "isal"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace corvath
