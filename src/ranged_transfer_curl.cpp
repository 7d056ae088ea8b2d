// The ranges of a download over libcurl: one easy handle per part in flight, all driven by one
// multi handle on the download's own thread.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "curl_transport.hpp"
#include "ranged_download.hpp"

namespace corvath {

namespace {

// libcurl hands over one TLS record (up to 16 KiB) at a time: a receive buffer of that size,
// and the part's share of the write buffer, is all a connection holds, however large the object.
constexpr long kRangeReceiveBuffer = 16 * 1024;

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

class CurlRanges;

// A part and the transfer that fetches it.
struct CurlPart : RangePart {
  CurlRanges* owner = nullptr;
  ResponseHead head;
  CurlSlist headers;
  HandshakeWatch handshake;
  CurlEasy easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The transfers of one ranged download on one thread.
class CurlRanges : public RangeTransfers {
 public:
  CurlRanges(const HttpClient& http, RangedDownload& download) : http_(http), download_(download) {}

  ~CurlRanges() override {
    for (CurlPart* part : added_) curl_multi_remove_handle(multi_.get(), part->easy.get());
  }

  CurlRanges(const CurlRanges&) = delete;
  CurlRanges& operator=(const CurlRanges&) = delete;

  Status open(uint64_t width) override {
    multi_.reset(curl_multi_init());
    if (!multi_) return Error("GET " + download_.url() + ": could not set up parallel connections");
    // One connection per transfer: the point is to use several, never to multiplex on one.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    // A part that is done leaves its connection to the next part.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(width));
    return {};
  }

  std::unique_ptr<RangePart> makePart() override {
    auto part = std::make_unique<CurlPart>();
    part->owner = this;
    return part;
  }

  Status start(RangePart& started) override {
    auto& part = static_cast<CurlPart&>(started);
    const std::string& url = download_.url();
    part.easy.reset(curl_easy_init());
    CURL* h = part.easy.get();
    if (h == nullptr) return Error("GET " + url + ": could not set up parallel connections");
    applyTransportOptions(h, http_.settings());
    if (const auto* transport = dynamic_cast<const CurlTransport*>(http_.startedTransport())) {
      transport->shareConnections(h);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, part.errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, part.rangeText.c_str());
    // The object must still be the one the HEAD described; otherwise the server answers 412.
    part.headers.reset(curl_slist_append(nullptr, ("If-Match: \"" + download_.object().etag + "\"").c_str()));
    if (curl_slist* grown = curl_slist_append(part.headers.get(), std::string(kChecksumModeHeader).c_str())) {
      (void)part.headers.release();
      part.headers.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, part.headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(http_.settings().getTimeLimit.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRangeReceiveBuffer);
    // A GET sends no body, yet libcurl allocates an upload buffer for every transfer (64 KiB
    // unless told otherwise): the smallest it takes, for each part in flight.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kRangeReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlRanges::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &part);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlRanges::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &part);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &part);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlRanges::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &part);
    part.handshake.attach(h, http_.settings().handshakeTimeLimit);
    if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
      part.easy.reset();
      return Error("GET " + url + ": could not set up parallel connections");
    }
    added_.push_back(&part);
    return {};
  }

  // The part's connection stays for the next part.
  void release(RangePart& released) override {
    auto& part = static_cast<CurlPart&>(released);
    curl_multi_remove_handle(multi_.get(), part.easy.get());
    std::erase(added_, &part);
  }

  Status advance() override {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return Error("GET " + download_.url() + ": " + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
    }
    return {};
  }

  void wait(std::unique_lock<std::mutex>&, std::chrono::milliseconds timeout) override {
    // Nothing but this thread reports to the download: the lock can stay held.
    const auto before = ConnectionRamp::Clock::now();
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    idle_ += ConnectionRamp::Clock::now() - before;
  }

  // The one thread that receives waits for the network in curl_multi_poll.
  ConnectionRamp::Clock::duration receiverIdle() const override { return idle_; }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* part = static_cast<CurlPart*>(user);
    std::string_view line(data, size * count);
    // After the final head, what comes is the trailer of a chunked body: not headers.
    if (part->accepted) return line.size();
    if (readHeaderLine(line, part->head) == HeaderLine::End && part->head.status >= 200) {
      if (!part->owner->download_.accept(*part, part->head)) return 0;
    }
    return line.size();
  }

  // Called at least about once a second, also while nothing arrives.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* part = static_cast<CurlPart*>(user);
    return part->handshake.overdue(part->head.status != 0) ? 1 : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* part = static_cast<CurlPart*>(user);
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size * count);
    return part->owner->download_.body(*part, bytes) ? size * count : 0;
  }

  void complete(CURL* easy, CURLcode result) {
    CurlPart* part = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &part);
    if (part == nullptr) return;
    std::optional<Error> failure;
    if (result != CURLE_OK) {
      failure = transferError(download_.describe(*part), result, part->errorBuffer, part->handshake, part->accepted);
    }
    download_.complete(*part, std::move(failure));
  }

  const HttpClient& http_;
  RangedDownload& download_;
  CurlMulti multi_;
  std::vector<CurlPart*> added_;  // parts whose handle is in the multi handle
  ConnectionRamp::Clock::duration idle_{};
};

}  // namespace

std::unique_ptr<RangeTransfers> makeRangeTransfers(const HttpClient& http, RangedDownload& download) {
  return std::make_unique<CurlRanges>(http, download);
}

}  // namespace corvath
