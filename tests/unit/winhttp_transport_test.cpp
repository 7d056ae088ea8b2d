// The WinHTTP transport: its failures in the system's words, and, with SSL_CERT_FILE, a server
// whose certificate the file does not vouch for, or which names another host, gets the TLS
// handshake and not one byte of a request. The servers are Python's, on the Linux side of
// loopback (the suite runs under Wine).
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "platform/file_handle.hpp"
#include "transport.hpp"

namespace corvath {
namespace {

// Three HTTPS servers on 127.0.0.1: "trusted" (a certificate for localhost from the CA in
// ca.pem), "untrusted" (for localhost, from another CA) and "wronghost" (from the CA in ca.pem,
// for another name); "stall", which takes the connection and never answers the handshake; and
// "proxy", a CONNECT proxy to any of them (any host name is 127.0.0.1 to it). Each connection's application bytes are counted in `log`; the servers end
// when `stop` appears or after their lifetime.
constexpr const char* kServers = R"PY(
import datetime, os, socket, ssl, sys, threading, time
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

work, lifetime = sys.argv[1], float(sys.argv[2])
def make(name, sans, issuer=None, ca=False):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer[1].subject if issuer else subject).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(s) for s in sans]), critical=False)
    if not ca:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    # Wine's crypt32 misreads an ECDSA signature value shorter than 32 bytes: sign until none is.
    while True:
        cert = b.sign(issuer[0] if issuer else key, hashes.SHA256())
        if all(v.bit_length() > 248 for v in decode_dss_signature(cert.signature)):
            return key, cert
pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
ca, rogue = make("unit test CA", None, ca=True), make("unit test rogue CA", None, ca=True)
open(os.path.join(work, "ca.pem"), "wb").write(pem(ca[1]))
log_lock = threading.Lock()
def log(line):
    with log_lock, open(os.path.join(work, "log"), "a") as f:
        f.write(line + "\n")
def serve(label, leaf, listener):
    key, cert = leaf
    chain = os.path.join(work, label + ".pem")
    keyfile = os.path.join(work, label + ".key")
    open(chain, "wb").write(pem(cert))
    open(keyfile, "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, keyfile)
    listener.settimeout(0.2)
    while True:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        conn.settimeout(10)
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log(f"{label} handshake-failed 0")
            conn.close()
            continue
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
            if data:
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        except (ssl.SSLError, OSError):
            pass
        log(f"{label} connection {len(data)}")
        tls.close()
leaves = {"trusted": make("localhost", ["localhost"], ca), "untrusted": make("localhost", ["localhost"], rogue),
          "wronghost": make("other.test", ["other.test"], ca)}
def stall(listener):
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)
        try:
            conn.recv(65536)  # the ClientHello, never answered
            while conn.recv(65536):
                pass
        except OSError:
            pass
        log("stall connection 0")
        conn.close()
def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def tunnel(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        byte = conn.recv(1)
        if not byte:
            conn.close()
            return
        head += byte
    target = head.split(b" ")[1].decode()
    log("proxy CONNECT " + target)
    upstream = socket.create_connection(("127.0.0.1", int(target.rsplit(":", 1)[1])))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
    pump(conn, upstream)
def proxy(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=tunnel, args=(conn,), daemon=True).start()
ports = []
for label in list(leaves) + ["stall", "proxy"]:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    ports.append(str(s.getsockname()[1]))
    target, args = {"stall": (stall, (s,)), "proxy": (proxy, (s,))}.get(label, (serve, (label, leaves.get(label), s)))
    threading.Thread(target=target, args=args, daemon=True).start()
open(os.path.join(work, "ports.tmp"), "w").write(" ".join(ports) + "\n")
os.rename(os.path.join(work, "ports.tmp"), os.path.join(work, "ports"))
end = time.time() + lifetime
while time.time() < end and not os.path.exists(os.path.join(work, "stop")):
    time.sleep(0.1)
)PY";

// Sets environment variables for the test, then clears them again.
class ScopedEnvironment {
 public:
  ScopedEnvironment& set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::_putenv_s(name.c_str(), value.c_str());
    return *this;
  }
  ~ScopedEnvironment() {
    for (const std::string& name : names_) ::_putenv_s(name.c_str(), "");
  }

 private:
  std::vector<std::string> names_;
};

class Collector : public ResponseReader {
 public:
  bool headerLine(std::string_view line) override {
    head += line;
    return true;
  }
  bool body(std::span<const uint8_t> bytes) override {
    content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  bool keepWaiting() override { return true; }
  bool responseBegun() const override { return !head.empty(); }
  bool headComplete() const override { return head.ends_with("\r\n\r\n"); }
  bool cutOff() const override { return false; }
  std::string head;
  std::string content;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WinHttpOwnTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine maps the Linux root to Z:, where the Python of the Linux side lives.
    const std::filesystem::path python = "Z:\\usr\\bin\\python3";
    if (!std::filesystem::exists(python)) {
      // The test command (CORVATH_REQUIRE_PEERS) and CI need the peer: a missing one fails.
      for (const char* name : {"CORVATH_REQUIRE_PEERS", "CI"}) {
        const char* value = std::getenv(name);
        const std::string set = value == nullptr ? "" : value;
        if (!set.empty() && set != "0" && set != "false") FAIL() << "the Linux side's python3 is missing (" << name << ")";
      }
      GTEST_SKIP() << "no python3 of a Linux side at Z:\\usr\\bin\\python3 (not under Wine)";
    }
    work_ = std::filesystem::path("Z:\\tmp") / ("corvath-unit-trust-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                std::to_string(::GetTickCount64()));
    std::filesystem::create_directories(work_);
    std::ofstream(work_ / "servers.py") << kServers;
    const std::string unixWork = "/tmp/" + work_.filename().string();
    std::wstring line = L"Z:\\usr\\bin\\python3 " + std::wstring(unixWork.begin(), unixWork.end()) + L"/servers.py " +
                        std::wstring(unixWork.begin(), unixWork.end()) + L" 120";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << ::GetLastError();
    // The servers end by themselves (the stop file, or their lifetime): the handles go at once.
    const FileHandle thread(process.hThread);
    const FileHandle child(process.hProcess);
    started_ = true;
    for (int i = 0; i < 300 && !std::filesystem::exists(work_ / "ports"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::istringstream ports(slurp(work_ / "ports"));
    for (const char* label : {"trusted", "untrusted", "wronghost", "stall", "proxy"}) ports >> ports_[label];
    ASSERT_FALSE(ports_["proxy"].empty()) << "the Python servers did not start";
  }

  void TearDown() override {
    if (!started_) return;
    std::ofstream(work_ / "stop") << "stop\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // What the servers saw, one "<label> <event> <application bytes>" line per connection.
  std::vector<std::string> logOf(const std::string& label) {
    std::vector<std::string> lines;
    std::istringstream log(slurp(work_ / "log"));
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with(label + " ")) lines.push_back(line.substr(label.size() + 1));
    }
    return lines;
  }

  Status get(const std::string& label, Collector& reader, const HttpSettings& settings = {},
             const std::string& proxy = "", const std::string& host = "localhost") {
    ScopedEnvironment env;
    env.set("SSL_CERT_FILE", (work_ / "ca.pem").string()).set("SSL_CERT_DIR", "").set("HTTPS_PROXY", proxy);
    env.set("NO_PROXY", "");  // names are case-insensitive here: https_proxy and no_proxy are these
    std::unique_ptr<Transport> transport = makeTransport(settings);
    TransferRequest request{Method::Get, "https://" + host + ":" + ports_[label] + "/lib.so", {}, std::chrono::seconds(20)};
    Status done = transport->perform(request, reader);
    // The server logs a connection once the client has gone.
    transport.reset();
    for (int i = 0; i < 50 && logOf(label).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done;
  }

  std::filesystem::path work_;
  bool started_ = false;
  std::map<std::string, std::string> ports_;
};

TEST(WinHttpTransportTest, FailuresReadInWordsNotNumbers) {
  ScopedEnvironment env;
  env.set("HTTPS_PROXY", "").set("SSL_CERT_FILE", "").set("SSL_CERT_DIR", "");
  const HttpSettings settings;
  std::unique_ptr<Transport> transport = makeTransport(settings);
  // Nothing listens on port 1 of the loopback address; a name under .invalid never resolves.
  for (const char* url : {"https://127.0.0.1:1/lib.so", "https://nowhere.invalid/lib.so"}) {
    Collector reader;
    Status done = transport->perform({Method::Get, url, {}, std::chrono::seconds(20)}, reader);
    ASSERT_FALSE(done) << url;
    const std::string& message = done.error().message();
    EXPECT_TRUE(message.starts_with(std::string("GET ") + url + ": ")) << message;
    EXPECT_EQ(message.find("WinHTTP error"), std::string::npos) << message;
    EXPECT_GT(message.size(), std::string("GET ").size() + std::string(url).size() + 12) << message;
  }
}

TEST_F(WinHttpOwnTrustTest, ServerTheCertificatesVouchForGetsTheRequest) {
  Collector reader;
  Status done = get("trusted", reader);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(reader.head.starts_with("HTTP/1.1 200")) << reader.head;
  EXPECT_EQ(reader.content, "ok");
  bool requestSeen = false;
  for (const std::string& line : logOf("trusted")) requestSeen |= line != "connection 0" && line.starts_with("connection ");
  EXPECT_TRUE(requestSeen) << "server log: " << slurp(work_ / "log");
}

TEST_F(WinHttpOwnTrustTest, UntrustedOrMisnamedServerGetsNoRequestByte) {
  for (const char* label : {"untrusted", "wronghost"}) {
    SCOPED_TRACE(label);
    Collector reader;
    Status done = get(label, reader);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message().find("TLS peer verification failed"), std::string::npos) << done.error().message();
    EXPECT_TRUE(reader.head.empty());
    const std::vector<std::string> seen = logOf(label);
    EXPECT_FALSE(seen.empty()) << "the server saw no connection at all";
    for (const std::string& line : seen) EXPECT_TRUE(line.ends_with(" 0")) << line;
  }
}

// An address as the host is matched against the certificate's IP address names by the tool
// itself; a certificate for the name "localhost" does not cover 127.0.0.1.
TEST_F(WinHttpOwnTrustTest, AddressNotNamedByTheCertificateGetsNoRequestByte) {
  Collector reader;
  Status done = get("trusted", reader, {}, "", "127.0.0.1");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("TLS peer verification failed"), std::string::npos) << done.error().message();
  EXPECT_TRUE(reader.head.empty());
  const std::vector<std::string> seen = logOf("trusted");
  EXPECT_FALSE(seen.empty()) << "the server saw no connection at all";
  for (const std::string& line : seen) EXPECT_TRUE(line.ends_with(" 0")) << line;
}

TEST_F(WinHttpOwnTrustTest, CheckGoesThroughTheProxyToo) {
  const std::string proxy = "http://127.0.0.1:" + ports_["proxy"];
  Collector reader;
  Status done = get("trusted", reader, {}, proxy);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(reader.content, "ok");
  // The tool's handshake and WinHTTP's connection each took a tunnel of their own.
  EXPECT_GE(logOf("proxy").size(), 2u) << slurp(work_ / "log");

  Collector refused;
  done = get("untrusted", refused, {}, proxy);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("TLS peer verification failed"), std::string::npos) << done.error().message();
  for (const std::string& line : logOf("untrusted")) EXPECT_TRUE(line.ends_with(" 0")) << line;
  EXPECT_FALSE(logOf("untrusted").empty());
}

TEST_F(WinHttpOwnTrustTest, HandshakeHasItsOwnTimeLimit) {
  // The tool's own handshake, made when SSL_CERT_FILE names the certificates. (WinHTTP's own
  // handshake under Wine 8 waits for the server whatever its time limits say.)
  HttpSettings settings;
  settings.handshakeTimeLimit = std::chrono::seconds(1);
  Collector reader;
  const auto start = std::chrono::steady_clock::now();
  Status done = get("stall", reader, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("TLS handshake timed out"), std::string::npos) << done.error().message();
  EXPECT_TRUE(done.error().holds(ErrorKind::Timeout));
  // Well before the request's own limit of 20 s.
  EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
}  // namespace corvath

#endif
