// The gzip transfer without a network: body bytes arrive in chunks, every compressed byte is
// digested before it reaches the decoder, the output goes to a memory sink, and the digest is
// checked against an ETag. Both decoder engines must agree with each other and with zlib's own
// one-shot gzip decoding of the same body, save for the one case that refusedForIncompleteCode
// describes.
//
// Input: byte 0 holds the number of chunk cuts (low 3 bits) and the ETag form (next 3 bits);
// then one length byte per cut; the rest is the body.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "error.hpp"
#include "gzip_decoder.hpp"
#include "http_client.hpp"

namespace {

constexpr const char* kUrl = "https://fuzz.invalid/lib.so.gz";
constexpr size_t kSinkLimit = size_t{1} << 30;

[[noreturn]] void failure(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_gzip_transfer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

struct Outcome {
  corvath::Result<std::string> etag{std::string()};
  std::string sink;
};

// The composition of the gzip download: tee into the digest, decode, check the ETag.
Outcome transfer(std::unique_ptr<corvath::GzipDecoder> decoder,
                 const std::vector<std::span<const uint8_t>>& chunks, const std::string& etag) {
  corvath::MemorySink sink(kSinkLimit);
  corvath::Md5 md5;
  const corvath::GzipDecoder::Output forward = [&sink](std::span<const uint8_t> piece) {
    return sink.write(piece);
  };
  corvath::Status status;
  for (const auto& chunk : chunks) {
    md5.update(chunk);
    status = decoder->feed(chunk, forward);
    if (!status) break;
  }
  if (status) status = decoder->finish();
  Outcome out;
  out.sink = sink.data();
  if (!status) {
    const std::string context = decoder->headerComplete() ? std::string("gzip decompression failed for ") + kUrl
                                                           : std::string("invalid gzip stream from ") + kUrl;
    out.etag = corvath::Error::wrap(context, status.error());
    return out;
  }
  if (corvath::isMD5FormETag(etag)) {
    const std::string digest = md5.hexDigest();
    if (!corvath::digestMatchesETag(digest, etag)) {
      out.etag = corvath::Error("compressed integrity check failed: expected " + etag + ", got " + digest);
      return out;
    }
  }
  out.etag = etag;
  return out;
}

struct Reference {
  bool ok = false;
  bool headerDone = false;  // the first member's header was read and checked
  std::string output;
  std::string message;  // zlib's reason for a refusal
};

// zlib's gzip mode, member after member: after each member's trailer either the body ends or
// the next bytes must decode as another whole member.
Reference zlibOneShot(std::span<const uint8_t> body) {
  struct Stream {
    z_stream s{};
    ~Stream() { inflateEnd(&s); }
  } z;
  Reference ref;
  if (inflateInit2(&z.s, 15 + 16) != Z_OK) failure("inflateInit2");
  gz_header head{};
  if (inflateGetHeader(&z.s, &head) != Z_OK) failure("inflateGetHeader");
  std::array<uint8_t, 1 << 16> buffer{};
  size_t pos = 0;
  for (bool first = true;; first = false) {
    z.s.next_in = const_cast<Bytef*>(body.data() + pos);
    z.s.avail_in = static_cast<uInt>(body.size() - pos);
    int rc = Z_OK;
    do {
      z.s.next_out = buffer.data();
      z.s.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z.s, Z_NO_FLUSH);
      ref.output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.s.avail_out);
    } while (rc == Z_OK);
    if (first) ref.headerDone = head.done == 1;
    if (rc != Z_STREAM_END) {
      ref.message = z.s.msg != nullptr ? z.s.msg : "";
      return ref;
    }
    pos = body.size() - z.s.avail_in;
    if (pos == body.size()) {
      ref.ok = true;
      return ref;
    }
    if (inflateReset(&z.s) != Z_OK) failure("inflateReset");
  }
}

std::string md5Hex(std::span<const uint8_t> body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr) != 1) failure("EVP_Digest");
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

std::string etagOfForm(unsigned form, const std::string& digest) {
  std::string etag = digest;
  switch (form) {
    case 1:  // upper case: MD5 form, but matches only when the digest has no letters
      for (char& c : etag) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
      break;
    case 2: etag[0] = etag[0] == '0' ? '1' : '0'; break;
    case 3: etag += "-2"; break;
    case 4: etag.pop_back(); break;
    case 5: etag.clear(); break;
    case 6: etag[31] = 'g'; break;
    default: break;  // the digest itself
  }
  return etag;
}

bool independentMd5Form(const std::string& etag) {
  if (etag.size() != 32) return false;
  for (char c : etag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// zlib refuses a Huffman code that leaves bit patterns unused, which RFC 1951 does not forbid;
// ISA-L decodes such a stream as long as the unused patterns never occur. That is the one case
// in which the engines may disagree (the same messages also cover over-subscribed codes, which
// both refuse).
bool refusedForIncompleteCode(const Reference& ref) {
  return !ref.ok && (ref.message == "invalid code lengths set" || ref.message == "invalid literal/lengths set" ||
                     ref.message == "invalid distances set");
}

bool prefixRelated(std::string_view a, std::string_view b) {
  return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}

void check(const char* engine, const Outcome& got, const Reference& ref, const std::string& etag,
           const std::string& digest, bool decodesIncompleteCodes) {
  const std::string name(engine);
  if (decodesIncompleteCodes && refusedForIncompleteCode(ref)) {
    // Whatever it decides, the output up to the refused code must agree.
    if (!prefixRelated(got.sink, ref.output)) failure("output before the refused block differs", name);
    return;
  }
  if (!ref.ok) {
    if (got.etag) failure("decoder accepted a body that zlib rejects", name);
    const std::string& message = got.etag.error().message();
    const std::string want = ref.headerDone ? std::string("gzip decompression failed for ") + kUrl + ": "
                                            : std::string("invalid gzip stream from ") + kUrl + ": ";
    if (!message.starts_with(want) || message.size() == want.size()) failure("unexpected failure message", message);
    if (!prefixRelated(got.sink, ref.output)) failure("partial output disagrees with zlib", name);
    return;
  }
  if (got.sink != ref.output) {
    failure("output differs from zlib", name + (got.etag ? "" : ": " + got.etag.error().message()));
  }
  if (independentMd5Form(etag) && etag != digest) {
    const std::string want = "compressed integrity check failed: expected " + etag + ", got " + digest;
    if (got.etag || got.etag.error().message() != want) failure("digest mismatch not reported as such", name);
    return;
  }
  if (!got.etag) failure("decoder rejected a body that zlib accepts", name + ": " + got.etag.error().message());
  if (*got.etag != etag) failure("returned ETag differs", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned cuts = data[0] & 7u;
  const unsigned form = (data[0] >> 3) & 7u;
  if (size < 1 + cuts) return 0;
  const std::span<const uint8_t> body(data + 1 + cuts, size - 1 - cuts);

  std::vector<std::span<const uint8_t>> chunks;
  size_t pos = 0;
  for (unsigned i = 0; i < cuts; ++i) {
    const size_t len = std::min<size_t>(data[1 + i], body.size() - pos);
    chunks.push_back(body.subspan(pos, len));  // empty chunks are allowed
    pos += len;
  }
  chunks.push_back(body.subspan(pos));

  const std::string digest = md5Hex(body);
  const std::string etag = etagOfForm(form, digest);
  const Reference ref = zlibOneShot(body);

  const Outcome viaZlib = transfer(corvath::GzipDecoder::createZlib(), chunks, etag);
  check("zlib engine", viaZlib, ref, etag, digest, false);
  if (auto isal = corvath::GzipDecoder::createIsal()) {
    const Outcome viaIsal = transfer(std::move(isal), chunks, etag);
    check("ISA-L engine", viaIsal, ref, etag, digest, true);
    if (!refusedForIncompleteCode(ref)) {
      if (viaIsal.etag.ok() != viaZlib.etag.ok()) failure("engines disagree on the verdict");
      if (viaIsal.etag.ok() && viaIsal.sink != viaZlib.sink) failure("engines disagree on the output");
    }
  }
  return 0;
}
