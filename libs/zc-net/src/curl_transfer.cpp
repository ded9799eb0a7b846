/*
 * Turns one Request into a configured libcurl easy handle, gathers the answer as libcurl delivers
 * it and maps the end of the transfer to a Response or an HttpError. The constructor checks the
 * method and calls configure(); while the transfer runs, libcurl calls on_header for header lines
 * and on_write for body pieces, and both work on response_. A callback that wants to stop stores
 * its reason in abort_kind_ or callback_error_ and returns a count that libcurl rejects. outcome()
 * reads those two before the libcurl code, which would merely tell of a write error. It moves
 * response_ away, so it is good for one call per transfer.
 */
#include "curl_transfer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace zc_net::detail {
namespace {

// An error body streamed past the caller's sink is kept only this far.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// A sixth redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS, which outcome() reports as
// InvalidRequest.
constexpr long kMaxRedirects = 5;

// Accepts the characters of an HTTP token: "GET" and "X-Id" pass, while an empty string and "X Id"
// do not. A space, colon or line break in a method or header name would change the shape of the
// request.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// True for a Content-Length of digits only whose value passes 2^63 - 1. libcurl takes such a
// length for an unknown one and reads until the peer closes, so a cut answer would pass for whole.
bool length_overflows(std::string_view value) {
  // A value such as "12, 12" or an empty one is no overflow and is left for libcurl to judge.
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::int64_t parsed = 0;
  // 9223372036854775807 still fits, and 9223372036854775808 is the first value reported as out of
  // range.
  return std::from_chars(value.data(), value.data() + value.size(), parsed).ec ==
         std::errc::result_out_of_range;
}

// A CR or LF in a header value would begin a further header line. NUL counts too, because the line
// goes to libcurl as a C string and would be cut there.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

// The result is a view into the argument's memory, so it must not outlive it. Line ends are
// stripped at the back, which turns the closing "\r\n" of a header block into the empty text that
// header() looks for.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The value travels through C variadic arguments without conversion, so its type must be exactly
// the one the option expects: long for plain numbers, curl_off_t for the _LARGE options. That is
// why callers write 1L or cast.
template <typename T>
void setopt(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw HttpError(HttpErrorKind::Other,
                    std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
  }
}

// Rounds up so that a short window does not become 0, which libcurl takes as no limit: 1 ms gives
// 1, 1500 ms gives 2 and 2000 ms stays at 2.
long whole_seconds_up(std::chrono::milliseconds ms) {
  return static_cast<long>((ms.count() + 999) / 1000);
}

// libcurl's own sockets are inheritable: a program started while a request runs would hold the
// connection. Each is opened close-on-exec instead.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

// Uses libcurl's URL parser, so the text is split as the transfer will split it: u:p@host/a?k=1#x
// behind a scheme is cut down to host/a. A URL that does not parse is replaced as a whole by fixed
// text, so none of it reaches a message.
std::string redact_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "(url)";
  std::string out = "(invalid url)";
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Setting a part to null removes it from the parsed URL.
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = text;
      // curl_url_get allocates the text, so it is copied and then given back with curl_free.
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// request.method has been moved into method_, so later code must read method_. The token check
// comes before the handle exists, so that throw leaves nothing to release.
CurlTransfer::CurlTransfer(Request request, RequestOptions options, const ClientOptions& client)
    : method_(std::move(request.method)),
      safe_url_(redact_url(request.url)),
      options_(std::move(options)) {
  if (!is_token(method_)) throw HttpError(HttpErrorKind::InvalidRequest, "invalid HTTP method");
  easy_ = curl_easy_init();
  if (!easy_) throw HttpError(HttpErrorKind::Other, "HTTP client set-up failed");
  try {
    configure(request, client);
  } catch (...) {
    release();  // the destructor does not run for a constructor that throws
    throw;
  }
}

// libcurl copies plain string options such as the URL, but keeps mere pointers to the error
// buffer, header list, raw body and mime tree. Those four therefore live in members and must
// outlast the easy handle. Any step may throw; what was already stored in a member is then freed
// by release().
void CurlTransfer::configure(Request& request, const ClientOptions& client) {
  setopt(easy_, CURLOPT_URL, request.url.c_str());
  setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this));
  setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps libcurl from using signals for its time-outs, since a signal would concern the whole
  // process and not one transfer.
  setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first address may be plain http, but a redirect may lead to https alone. Either refusal
  // arrives in outcome() as CURLE_UNSUPPORTED_PROTOCOL, where the two are told apart.
  setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(easy_, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
  setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks for the certificate to match the host name, on top of the chain check above.
  setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) setopt(easy_, CURLOPT_CAINFO, client.ca_file.c_str());
  // The pattern "*" matches every host, so proxy settings from the environment have no effect
  // either.
  if (client.bypass_proxy) setopt(easy_, CURLOPT_NOPROXY, "*");
  if (!client.user_agent.empty()) setopt(easy_, CURLOPT_USERAGENT, client.user_agent.c_str());

  // Set even when zero, which makes libcurl use its built-in default. The total and read time-outs
  // are set only when positive, so zero leaves those two off.
  setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0)
    setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.read_timeout.count() > 0) {
    // Below one byte a second for the whole window counts as stalled.
    setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(easy_, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(options_.read_timeout));
  }

  // The callbacks are static because libcurl calls plain C functions; they find the object again
  // through the data pointer. The address must therefore stay the same for the life of the handle.
  setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this));
  setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
  setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this));

  // Headers. An empty value needs curl's "Name;" form; "Name:" would delete the header.
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value))
      throw HttpError(HttpErrorKind::InvalidRequest, "invalid HTTP header field");
    if (header_name_equals(name, "Expect")) has_expect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the append returns null and the old list is still intact, so header_list_ is
    // overwritten only after the check and release() can still free it.
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) throw HttpError(HttpErrorKind::Other, "out of memory");
    header_list_ = next;
  }
  // Servers that never answer "100 Continue" would stall every larger upload for a second.
  if (!has_expect) {
    // A name with a colon and no value tells libcurl to leave out the header it would add itself.
    curl_slist* next = curl_slist_append(header_list_, "Expect:");
    if (!next) throw HttpError(HttpErrorKind::Other, "out of memory");
    header_list_ = next;
  }
  setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  // Method and body.
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (auto* raw = std::get_if<std::string>(&request.body)) {
    raw_body_ = std::move(*raw);
    // The explicit size lets a body with NUL bytes go out whole. libcurl does not copy POSTFIELDS
    // data, so raw_body_ must stay unchanged until the handle is cleaned up.
    setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw_body_.size()));
    setopt(easy_, CURLOPT_POSTFIELDS, raw_body_.data());
  } else if (auto* form = std::get_if<MultipartForm>(&request.body)) {
    mime_ = curl_mime_init(easy_);
    if (!mime_) throw HttpError(HttpErrorKind::Other, "out of memory");
    for (const auto& p : form->parts()) {
      // The part belongs to mime_, so a throw further down leaks nothing.
      curl_mimepart* part = curl_mime_addpart(mime_);
      if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK)
        throw HttpError(HttpErrorKind::Other, "out of memory");
      if (p.path) {
        // The file is read while the request is being sent, not here. This call also sets the
        // part's file name to the last element of the path, so an explicit filename has to be
        // applied after it.
        if (curl_mime_filedata(part, p.path->c_str()) != CURLE_OK)
          throw HttpError(HttpErrorKind::Other, "cannot read upload file " + p.path->string());
      } else if (curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK) {
        throw HttpError(HttpErrorKind::Other, "out of memory");
      }
      if (p.filename && curl_mime_filename(part, p.filename->c_str()) != CURLE_OK)
        throw HttpError(HttpErrorKind::Other, "out of memory");
      if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK)
        throw HttpError(HttpErrorKind::Other, "out of memory");
    }
    setopt(easy_, CURLOPT_MIMEPOST, mime_);
  }
  if (method_ == "HEAD") {
    // Sending HEAD as a custom method word would leave libcurl waiting for a body that does not
    // come.
    setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (method_ == "POST") {
    // A raw body or form has already switched the handle to POST. Without one, an explicit empty
    // body does so and keeps libcurl from looking for data through a read callback.
    if (!has_body) {
      setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      setopt(easy_, CURLOPT_POSTFIELDS, "");
    }
  } else if (method_ == "GET" && !has_body) {
    setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces just the method word: PUT with a raw body is set up like a POST and sent as PUT,
    // while DELETE without a body is set up like a GET. GET with a body also comes here.
    setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
}

CurlTransfer::~CurlTransfer() {
  release();
}

// The easy handle goes first, because it still points at the mime tree and the header list.
// Clearing the pointers makes a second call do nothing.
void CurlTransfer::release() {
  if (easy_) curl_easy_cleanup(easy_);
  if (mime_) curl_mime_free(mime_);
  if (header_list_) curl_slist_free_all(header_list_);
  easy_ = nullptr;
  mime_ = nullptr;
  header_list_ = nullptr;
}

std::string CurlTransfer::describe() const {
  return method_ + " " + safe_url_;
}

size_t CurlTransfer::on_header(char* data, size_t size, size_t count, void* self) {
  return static_cast<CurlTransfer*>(self)->header(std::string_view(data, size * count));
}

size_t CurlTransfer::on_write(char* data, size_t size, size_t count, void* self) {
  return static_cast<CurlTransfer*>(self)->write(std::string_view(data, size * count));
}

// Rebuilds response_ for each header block. With redirects followed, a 302 block with a Location
// leaves answer_status_ at 0; the next status line clears the headers, and the blank line after a
// 200 block sets it to 200.
size_t CurlTransfer::header(std::string_view line) {
  const size_t n = line.size();
  std::string_view text = trim(line);
  if (text.empty()) {
    // The end of a header block. Interim answers (1xx) and redirects curl is about to follow are
    // not the answer.
    const int status = response_.status;
    const bool followed =
        options_.follow_redirects &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        response_.headers.contains("Location");
    // An error that strikes before this point carries status 0, and one that strikes during the
    // body carries the answer's real status.
    if (status >= 200 && !followed) answer_status_ = status;
    for (const auto& length : response_.headers.get_all("Content-Length"))
      if (length_overflows(length))
        return abort(HttpErrorKind::ConnectionLost,
                     describe() + ": connection lost (body length beyond 63 bits)");
  } else if (text.starts_with("HTTP/")) {
    // A new header block (interim 1xx, a redirect hop or the final answer) starts afresh.
    answer_status_ = 0;
    response_.headers = Headers{};
    // For "HTTP/1.1 200 OK" the rest is "200 OK" and parsing stops at the space, giving 200.
    // Without a number the status stays 0.
    auto sp = text.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      auto rest = text.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    response_.status = status;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    // Splits at the first colon, so further colons stay in the value. A line without a name or
    // colon is skipped and the transfer goes on.
    response_.headers.add(std::string(trim(text.substr(0, colon))),
                          std::string(trim(text.substr(colon + 1))));
  }
  // The untrimmed length is returned, since libcurl treats any other count as a failure.
  return n;
}

// Stores the reason for outcome(), which would otherwise see nothing but libcurl's write error.
size_t CurlTransfer::abort(HttpErrorKind kind, std::string message) {
  abort_kind_ = kind;
  abort_message_ = std::move(message);
  return 0;  // any count other than the one given makes curl stop with a write error
}

size_t CurlTransfer::write(std::string_view chunk) {
  if (!body_started_) {
    body_started_ = true;
    // Decided once, at the first piece, when the headers are complete. An answer without a body
    // does not reach this line, so outcome() checks the status again.
    body_to_error_ = options_.raise_for_status && response_.status >= 400;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      total_ = static_cast<std::uint64_t>(length);
    }
    // A declared length over the limit is refused before a single byte reaches the sink.
    if (!body_to_error_ && options_.max_body_bytes && total_ &&
        *total_ > *options_.max_body_bytes) {
      return abort(HttpErrorKind::SizeLimit,
                   describe() + ": response of " + std::to_string(*total_) +
                       " bytes exceeds the limit of " + std::to_string(*options_.max_body_bytes));
    }
  }
  response_.body_bytes += chunk.size();
  if (body_to_error_) {
    // Only as much of an error body is read as the error keeps: an endless one must not hold the
    // caller until the total time-out.
    const std::uint64_t cap =
        std::min<std::uint64_t>(kErrorBodyCap, options_.max_body_bytes.value_or(kErrorBodyCap));
    // With no limit the cap is 65536 bytes, and with a limit of 1000 it is 1000. The piece that
    // crosses the cap is cut to what still fits.
    if (response_.body.size() < cap)
      response_.body.append(chunk.substr(0, cap - response_.body.size()));
    // body_bytes counts what arrived and body holds what was kept, so 70000 arrived bytes stop the
    // transfer with 65536 kept. The message stays empty because outcome() builds the text through
    // status_error().
    if (response_.body_bytes > cap) return abort(HttpErrorKind::HttpStatus, {});
    return chunk.size();
  }
  if (options_.max_body_bytes && response_.body_bytes > *options_.max_body_bytes) {
    return abort(HttpErrorKind::SizeLimit, describe() + ": response exceeds the limit of " +
                                               std::to_string(*options_.max_body_bytes) + " bytes");
  }
  // An exception must not unwind through libcurl's C frames, so it is caught here, kept, and
  // handed to the caller by outcome().
  try {
    if (options_.on_data) {
      options_.on_data(chunk);
    } else {
      response_.body.append(chunk);
    }
    if (options_.on_progress) options_.on_progress(Progress{response_.body_bytes, total_});
  } catch (...) {
    callback_error_ = std::current_exception();
    return 0;
  }
  return chunk.size();
}

std::exception_ptr CurlTransfer::cancelled() const {
  return std::make_exception_ptr(HttpError(HttpErrorKind::Cancelled, describe() + ": cancelled"));
}

// Moves response_ into the error, so the message that needs its status is built first. The
// effective URL belongs to the handle and is copied.
std::exception_ptr CurlTransfer::status_error() {
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response_.effective_url = effective;
  std::string message = describe() + ": HTTP " + std::to_string(response_.status);
  return std::make_exception_ptr(HttpError(message, std::move(response_)));
}

// libcurl counts the bytes of the requests it has issued; zero means that the failure came before
// anything was sent.
bool CurlTransfer::request_sent() const {
  long sent = 0;
  return curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

// A caller's own exception comes first, then a stored abort, then libcurl's code. The response
// argument is written only on success.
std::exception_ptr CurlTransfer::outcome(CURLcode code, Response& response) {
  if (callback_error_) return callback_error_;
  if (abort_kind_ == HttpErrorKind::HttpStatus) return status_error();
  if (abort_kind_)
    return std::make_exception_ptr(HttpError(*abort_kind_, abort_message_, answer_status_));

  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    // Catches error answers whose body was empty or stayed within the cap, which write() let run
    // to their end.
    if (options_.raise_for_status && response_.status >= 400) return status_error();
    char* effective = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      response_.effective_url = effective;
    response = std::move(response_);
    return nullptr;
  }

  // The error buffer holds the more specific text when libcurl filled it in; otherwise the general
  // text for the code is used.
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  auto fail = [&](HttpErrorKind kind, const char* what) {
    return std::make_exception_ptr(
        HttpError(kind, describe() + ": " + what + " (" + detail + ")", answer_status_));
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return fail(HttpErrorKind::ConnectFailed, "could not connect");
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected_at = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected_at);
      // A connect time of zero is taken to mean that no connection came about, so the caller sees
      // ConnectFailed and not TimedOut, after which the server may already have acted on the
      // request.
      if (connected_at == 0) return fail(HttpErrorKind::ConnectFailed, "could not connect");
      return fail(HttpErrorKind::TimedOut, "timed out");
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return fail(HttpErrorKind::ConnectionLost, "connection lost");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return fail(HttpErrorKind::Tls, "TLS failure");
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long redirects = 0;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
      char* location = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
      // The redirect address covers a refusal at the first hop, where the count may still be zero.
      if (options_.follow_redirects && (redirects > 0 || location))
        return fail(HttpErrorKind::InvalidRequest, "redirect to a non-HTTPS address refused");
      // After the request went out, this is what curl says of an answer without a status line.
      if (request_sent()) return fail(HttpErrorKind::ConnectionLost, "the answer is not HTTP");
      return fail(HttpErrorKind::InvalidRequest, "unsupported URL scheme");
    }
    case CURLE_OUT_OF_MEMORY:
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
#endif
      // A header line or block beyond curl's limits; a genuine shortage of memory is rare enough
      // not to be told apart here.
      if (request_sent()) return fail(HttpErrorKind::ConnectionLost, "the answer is not HTTP");
      return fail(HttpErrorKind::Other, "request failed");
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(HttpErrorKind::InvalidRequest, "request refused");
    default:
      return fail(HttpErrorKind::Other, "request failed");
  }
}

}  // namespace zc_net::detail
