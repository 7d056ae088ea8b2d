#include "http_client.hpp"

#include <optional>

#include "gzip_decoder.hpp"
#include "log.hpp"
#include "transport.hpp"

namespace corvath {

namespace {

using Clock = std::chrono::steady_clock;

// Bodies of unwanted responses (errors, redirects) are drained up to this size so that the
// connection stays reusable; larger ones are cut off.
constexpr size_t kDrainLimit = 64 * 1024;
// ... and for at most this long after their head, so that one that stalls cannot hold the
// request until its time limit.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

bool isClientFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only the gzip coding (x-gzip is its old name) is undone; a body declared with any other coding,
// or with a list of codings, is handed over as it came.
bool isGzipCoding(std::string_view contentEncoding) {
  std::string coding = lowerAscii(contentEncoding);
  return coding == "gzip" || coding == "x-gzip";
}

}  // namespace

Status MemorySink::write(std::span<const uint8_t> bytes) {
  if (data_.size() + bytes.size() > limit_) {
    return Error("response body larger than " + std::to_string(limit_) + " bytes");
  }
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

namespace {

// Reads the responses to one request: the head of the last one, and the body of a 200 response
// into the sink, past a gzip content coding; the body of any other is drained and dropped.
struct SingleResponse : ResponseReader {
  Method method = Method::Get;
  ChecksumMode checksumMode = ChecksumMode::Off;
  ResponseHead head;
  bool headComplete_ = false;
  BodySink* sink = nullptr;  // receives the body of a 200 response
  bool sinkBegun = false;
  std::optional<Error> sinkError;
  std::optional<std::string> framingError;  // the response head leaves the body's end unknown
  std::unique_ptr<GzipDecoder> contentDecoder;  // undoes a gzip content coding of the body
  bool contentDecoderFed = false;
  std::optional<Error> decodeError;
  size_t drained = 0;
  bool drainCutOff = false;
  std::optional<Clock::time_point> unwantedSince;  // the head of a response whose body is not read
  size_t headerBytes = 0;  // of the response heads so far

  bool headerLine(std::string_view line) override {
    headerBytes += line.size();
    // Once a final response's head is complete, what comes is the trailer of a chunked body:
    // its fields are not headers, so none of them is read.
    if (headComplete_ && head.status >= 200) return true;
    switch (readHeaderLine(line, head)) {
      case HeaderLine::StatusLine:
        startResponse();
        break;
      case HeaderLine::End:
        if (!completeHead()) return false;
        break;
      case HeaderLine::Field:
        break;
    }
    return true;
  }

  bool keepWaiting() override {
    if (unwantedSince && Clock::now() - *unwantedSince > kDrainGrace) {
      drainCutOff = true;
      return false;
    }
    return true;
  }

  bool body(std::span<const uint8_t> bytes) override {
    if (head.status != 200 || sink == nullptr) {
      drained += bytes.size();
      if (drained > kDrainLimit) {
        drainCutOff = true;
        return false;
      }
      return true;
    }
    return deliver(bytes);
  }

  bool responseBegun() const override { return headerBytes > 0; }
  bool headComplete() const override { return headComplete_; }
  bool cutOff() const override { return drainCutOff; }

  // Whether the response is final and its body is framed by its length (a GET's, unless the
  // status carries no body).
  bool bodyFollows() const {
    return method == Method::Get && head.status >= 200 && head.status != 204 && head.status != 304;
  }

  // Returns false when the head cannot be used.
  bool completeHead() {
    if (bodyFollows()) {
      if (auto lengths = disagreeingLengths(head)) {
        framingError = "Content-Length fields disagree: " + quote(lengths->first) + " and " + quote(lengths->second);
        return false;
      }
    }
    headComplete_ = true;
    if (head.status >= 200 && (head.status != 200 || sink == nullptr)) unwantedSince = Clock::now();
    if (method == Method::Get && isGzipCoding(head.header("Content-Encoding"))) {
      // The body is handed over decoded, so the stored length no longer applies.
      head.contentLength = -1;
      if (head.status == 200 && sink != nullptr) contentDecoder = GzipDecoder::create();
    } else {
      std::string length = head.header("Content-Length");
      head.contentLength = length.empty() ? -1 : parseContentLength(length);
    }
    return true;
  }

  // readHeaderLine has begun a new head.
  void startResponse() {
    headComplete_ = false;
    contentDecoder.reset();
    unwantedSince.reset();
  }

  // Hands body bytes of a 200 response to the sink, through the content decoder if there is one.
  bool deliver(std::span<const uint8_t> bytes) {
    if (!sinkBegun) {
      sinkBegun = true;
      if (Status s = sink->begin(metaOf(head)); !s) {
        sinkError = s.error();
        return false;
      }
    }
    if (!contentDecoder) return write(bytes);
    contentDecoderFed = true;
    Status decoded = contentDecoder->feed(bytes, [this](std::span<const uint8_t> piece) -> Status {
      if (!write(piece)) return *sinkError;
      return {};
    });
    if (!decoded && !sinkError) decodeError = decoded.error();
    return decoded.ok();
  }

  // The body has ended: a gzip coding must end with a whole member. An empty body stays empty.
  void finishBody() {
    if (!contentDecoder || !contentDecoderFed || decodeError || sinkError) return;
    if (Status finished = contentDecoder->finish(); !finished) decodeError = finished.error();
  }

 private:
  bool write(std::span<const uint8_t> bytes) {
    if (Status s = sink->write(bytes); !s) {
      sinkError = s.error();
      return false;
    }
    return true;
  }
};

}  // namespace

struct HttpClient::Impl {
  explicit Impl(const HttpSettings& settings) : transport(makeTransport(settings)) {}

  std::unique_ptr<Transport> transport;

  // Sends one request and returns its response head; the body of a 200 response goes to the
  // reader's sink.
  Result<ResponseHead> perform(Method method, const std::string& url, Clock::time_point deadline,
                               SingleResponse& response) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return Error(std::string(methodName(method)) + " " + url + ": time limit reached", ErrorKind::Timeout);
    }
    TransferRequest request{method, url, {}, remaining};
    // Asks for gzip but decodes it here (see SingleResponse).
    if (method == Method::Get) request.headerLines.emplace_back("Accept-Encoding: gzip");
    if (response.checksumMode == ChecksumMode::Enabled) request.headerLines.emplace_back(kChecksumModeHeader);
    response.method = method;
    Status sent = transport->perform(request, response);
    if (sent) response.finishBody();
    if (response.sinkError) return *response.sinkError;
    const std::string failed = std::string(methodName(method)) + " " + url;
    if (response.framingError) return Error(failed + ": " + *response.framingError);
    if (response.decodeError) return Error::wrap(failed + ": gzip content coding", *response.decodeError);
    if (!sent) return sent.error();
    if (!response.headComplete() && !response.completeHead()) return Error(failed + ": " + *response.framingError);
    return response.head;
  }

  // One request of the program's loop: the client follows 301, 302, 303, 307 and 308 by itself,
  // at most `clientRedirectLimit` requests in a chain, under one time limit.
  Result<ResponseHead> request(const HttpSettings& settings, Method method, const std::string& url,
                               BodySink* sink, HttpClient::FailedIn* failedIn, ChecksumMode checksumMode) {
    auto limit = method == Method::Get ? settings.getTimeLimit : settings.headTimeLimit;
    Clock::time_point deadline = Clock::now() + limit;
    std::string current = url;
    for (int requests = 1;; ++requests) {
      Result<std::string> checked = checkedUrl(current);
      if (!checked) return checked.error();
      SingleResponse response;
      response.sink = sink;
      response.checksumMode = checksumMode;
      Result<ResponseHead> head = perform(method, current, deadline, response);
      if (!head) {
        if (failedIn != nullptr) {
          bool inBody = response.head.status == 200 && response.headComplete();
          *failedIn = response.sinkError ? HttpClient::FailedIn::Sink
                     : inBody       ? HttpClient::FailedIn::Body
                                    : HttpClient::FailedIn::Request;
        }
        return head;
      }
      if (!isClientFollowed(head->status)) return head;
      std::string location = head->header("Location");
      if (location.empty()) return head;
      Result<std::string> next = resolveReference(current, location);
      if (!next) return next.error();
      if (requests >= settings.clientRedirectLimit) {
        return Error(std::string(methodName(method)) + " " + quote(*next) + ": stopped after " +
                     std::to_string(settings.clientRedirectLimit) + " redirects");
      }
      current = *next;
    }
  }
};

bool isTransportFailure(const Error& error) {
  return error.holds(ErrorKind::Transport) || error.holds(ErrorKind::Timeout);
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

// The transport and its TLS library are set up at the first request, so that runs that make none
// (skip mode, usage, rejected command lines) do not pay for them.
HttpClient::Impl& HttpClient::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>(settings_);
  return *impl_;
}

HttpClient::~HttpClient() = default;

const Transport* HttpClient::startedTransport() const { return impl_ ? impl_->transport.get() : nullptr; }

namespace {

// The program's own redirect loop for the 3xx statuses that the client hands back.
template <class Send>
Result<ResponseHead> redirectLoop(const HttpSettings& settings, const std::string& url, bool logRedirects,
                                  Send&& send) {
  std::string current = url;
  for (int followed = 0; followed < settings.loopRequestLimit; ++followed) {
    Result<ResponseHead> head = send(current);
    if (!head) return head;
    std::string location;
    if (head->status >= 300 && head->status <= 399) location = head->header("Location");
    if (location.empty()) {
      if (head->status == 200) return head;
      const bool absent = head->status == 404 || head->status == 403;
      return Error("HTTP " + std::to_string(head->status) + ": " + current,
                   absent ? ErrorKind::NotPublished : ErrorKind::Other);
    }
    if (logRedirects) logLine("following redirect to " + location);
    current = location;
  }
  return Error("too many redirects for " + current);
}

}  // namespace

Result<ResponseHead> HttpClient::httpGet(const std::string& url, BodySink& sink, FailedIn* failedIn,
                                         ChecksumMode checksumMode) {
  if (failedIn != nullptr) *failedIn = FailedIn::Request;
  return redirectLoop(settings_, url, true, [&](const std::string& current) {
    return impl().request(settings_, Method::Get, current, &sink, failedIn, checksumMode);
  });
}

Result<std::string> HttpClient::httpDownload(const std::string& url, BodySink& sink, ChecksumMode checksumMode) {
  Result<ResponseHead> head = httpGet(url, sink, nullptr, checksumMode);
  if (!head) return head.error();
  return respETag(*head);
}

Result<RemoteMeta> HttpClient::headMeta(const std::string& url) {
  const auto sent = std::chrono::steady_clock::now();
  Result<ResponseHead> head = redirectLoop(settings_, url, false, [&](const std::string& current) {
    return impl().request(settings_, Method::Head, current, nullptr, nullptr, ChecksumMode::Enabled);
  });
  if (!head) return head.error();
  RemoteMeta meta = metaOf(*head);
  meta.answeredIn = std::chrono::steady_clock::now() - sent;
  return meta;
}

HttpClient& sharedHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace corvath
