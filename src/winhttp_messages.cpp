/*
 * Turns an error code into text, trying the most specific source first. Codes outside WinHTTP's
 * range go straight to the general system lookup. For the rest, the message table of winhttp.dll
 * is asked, then the built-in list, and last comes a line with the bare number, so a WinHTTP code
 * always yields some text.
 */
#include "winhttp_messages.hpp"

#include <winhttp.h>

#include <string_view>

#include "windows_text.hpp"

namespace corvath {

namespace {

struct KnownText {
  DWORD code;
  std::string_view text;
};

// Windows' texts for the WinHTTP errors a transfer can meet.
constexpr KnownText kKnownTexts[] = {
    {ERROR_WINHTTP_OUT_OF_HANDLES, "No more handles could be generated at this time"},
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred in the Microsoft Windows HTTP Services"},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
    {ERROR_WINHTTP_INVALID_OPTION, "The option is invalid"},
    {ERROR_WINHTTP_OPTION_NOT_SETTABLE, "The option value cannot be set"},
    {ERROR_WINHTTP_SHUTDOWN, "Microsoft Windows HTTP Services support has been shut down"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation has been canceled"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "The type of handle supplied is incorrect for this operation"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "The handle supplied is not in the correct state"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
    {ERROR_WINHTTP_RESEND_REQUEST, "The request must be resent"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "The date in the certificate is invalid or has expired"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "The host name in the certificate is invalid or does not match"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "A certificate is required to complete client authentication"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "A certificate chain was processed, but terminated in a root certificate which is not trusted"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "Revocation cannot be checked because the revocation server was offline"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header could not be located"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "The redirection failed"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "The certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The certificate has been revoked"},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "The number of headers in the server response exceeded the limit"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "The size of the headers in the server response exceeded the limit"},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, "The chunked encoding header size exceeded the limit"},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "The response exceeded an internal limit"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "The certificate is not valid for the requested usage"},
};

// Strips any mix of line ends, periods and spaces from the end, so that callers can put the text
// inside a longer message: "Timed out.\r\n" becomes "Timed out". A text of nothing but such
// characters becomes empty, which winhttpMessage() treats as no text found.
std::string withoutEnding(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string winhttpMessage(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return platform::systemMessage(code);
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
  // address in buffer, hence the cast of a pointer to a pointer. Inserts are ignored because no
  // arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A return of 0 means failure, and buffer may then still be null, so it is read only when n is
  // positive.
  std::string text = n > 0 ? withoutEnding(platform::narrow(std::wstring_view(buffer, n))) : std::string();
  // The text has been copied by now; the system's buffer came from LocalAlloc and has to go back
  // through LocalFree.
  if (buffer != nullptr) ::LocalFree(buffer);
  if (!text.empty()) return text;
  for (const KnownText& known : kKnownTexts) {
    if (known.code == code) return std::string(known.text);
  }
  // Reached for a code in WinHTTP's range that neither the module nor the list describes.
  return "WinHTTP error " + std::to_string(code);
}

}  // namespace corvath
