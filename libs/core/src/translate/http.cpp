// libcurl's multi interface driven by Asio on one loop thread per client.
//
// Ownership: the loop thread owns the multi handle, every easy handle once it has been
// added, the socket watches and the timer; nothing else calls curl on them. A transfer's
// results (head, body pieces, end) cross to the awaiting coroutine through the transfer's
// mutex; the coroutine parks one completion handler there and the loop posts it back to the
// coroutine's own executor when something arrives.
#include "quillmar/core/translate/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/version.hpp"
#include "support/detail/parked_handler.hpp"

namespace quillmar {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = detail::ParkedHandler;

constexpr long kConnectTimeoutMs = 5000;
constexpr long kIdleConnectionSeconds = 300;
constexpr long kKeepAliveSeconds = 30;
// Unread body bytes at which the transfer is paused until the reader catches up.
constexpr std::size_t kPauseAt = std::size_t{1} << 20;

// Built once on first use; the reference stays valid until the program ends.
const std::string& user_agent() {
    static const std::string agent = std::string("quillmar/") + kVersion;
    return agent;
}

// Sorts curl's codes into three kinds: a time limit, a failure to set up the connection (proxy,
// name lookup, TCP or TLS), and everything else as a network error.
TransportErrorKind kind_of(CURLcode code) {
    switch (code) {
        // curl uses this code for the connect time limit too, so a host that does not accept
        // within that limit gives `timeout`, not `connect`.
        case CURLE_OPERATION_TIMEDOUT:
            return TransportErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return TransportErrorKind::connect;
        default:
            return TransportErrorKind::network;
    }
}

// Folds only A to Z and ignores the locale; all other bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A CR or LF in a URL or header value could end the line early. Tab (0x09) is refused as well,
// while bytes from 0x80 up pass because the loop reads them as unsigned.
bool has_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Line ends are stripped only at the back, since header lines arrive from curl with their CRLF: "
// a\r\n" becomes "a".
std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// For requests that fail before anything is sent.
TransportError build_error(std::string what) {
    return {.kind = TransportErrorKind::network, .message = "request cannot be built: " + what};
}

void curl_start_once() {
    static std::once_flag once;
    // curl needs its global setup before any other use, and call_once makes clients created at the
    // same time wait for it. The process ends on failure.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            logger("quillmar_core::http")->critical("failed to build HTTP client");
            std::abort();
        }
    });
}

}  // namespace

// When a name occurs more than once, the first one wins. The view points into this head and must
// not outlive it.
std::optional<std::string_view> HttpHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Runs before any curl handle is made. It looks only for an empty URL or control characters;
// parsing the URL is left to curl.
std::optional<TransportError> http_request_check(const HttpRequest& request) {
    if (!is_token(request.method)) return build_error("invalid method");
    if (request.url.empty() || has_control(request.url)) {
        return build_error("invalid URL");
    }
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) return build_error("invalid header name");
        // The message names the header but not its value, which may be a credential.
        if (has_control(h.value))
            return build_error(fmt::format("invalid value of header {}", h.name));
    }
    return std::nullopt;
}

// One request in flight. Fields above the mutex belong to the loop thread (and to the
// opening coroutine before the transfer is handed to the loop); the rest is shared.
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
    // Freed and set to null on the loop thread when the transfer ends or is aborted there; in the
    // other cases the destructor frees it.
    CURL* easy = nullptr;
    // curl keeps a pointer to this list and to request_body without copying them, so both have to
    // live as long as the easy handle uses them.
    curl_slist* header_list = nullptr;
    std::string request_body;
    // Handed to redact_secrets together with any error text from curl.
    std::vector<std::string> secrets;
    // curl writes details of a failure here; an empty string means that it gave none.
    char error_text[CURL_ERROR_SIZE] = {};
    HttpHead building;  // the head being read

    std::mutex mutex;
    // Once this is true, the coroutine may read `head`.
    bool head_done = false;
    HttpHead head;
    std::deque<std::string> chunks;
    // Total size of the pieces in `chunks`. on_body adds to it and next_chunk subtracts, and
    // pausing depends on it.
    std::size_t queued = 0;
    // Set when on_body has refused a piece, and cleared by next_chunk when it asks the loop to go
    // on.
    bool paused = false;
    bool finished = false;
    std::optional<TransportError> error;
    // Room for one handler, so only one coroutine at a time may wait on a transfer.
    Handler waiter;

    ~HttpTransfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    // Call with the mutex held (the lock is released).
    void wake(std::unique_lock<std::mutex>& lock) {
        // With nobody waiting, the lock stays with the caller. Otherwise the handler is taken out
        // and cleared first, so it completes only once, and the mutex is free by the time it runs.
        if (!waiter) return;
        Handler handler = std::move(waiter);
        waiter = {};
        lock.unlock();
        handler.complete();
    }

    // Loop thread: the transfer has ended (curl's own result, or our abort).
    void finish(std::optional<TransportError> failure) {
        std::unique_lock lock(mutex);
        // The first end counts: an abort that arrives after a normal end changes nothing.
        if (finished) return;
        // Tells the caller whether the failure came before or after the answer's head.
        if (failure) failure->answer_arrived = head_done;
        finished = true;
        error = std::move(failure);
        wake(lock);
    }

    std::optional<TransportError> curl_failure(CURLcode code) {
        if (code == CURLE_OK) return std::nullopt;
        // curl's detailed text is preferred over the general one for the code. It can quote parts
        // of the request, such as the host, so it goes through redact_secrets.
        std::string text = error_text[0] ? std::string(error_text) : curl_easy_strerror(code);
        std::vector<std::string_view> views(secrets.begin(), secrets.end());
        return TransportError{.kind = kind_of(code), .message = redact_secrets(text, views)};
    }
};

namespace {

// Waits until `ready` (called with the transfer's mutex held) holds. Takes the transfer by
// reference: a shared_ptr temporary in a co_await expression is destroyed twice by GCC 12.
template <class Ready>
asio::awaitable<void> wait_until(HttpTransfer& transfer, Ready ready) {
    // as_tuple delivers the error code as a value, which is turned into an exception only at the
    // end.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [&transfer, ready](auto handler) {
            HttpTransfer& t = transfer;
            // The condition is tested and the handler parked under one lock, so an event from the
            // loop cannot slip in between and be missed.
            std::unique_lock lock(t.mutex);
            if (ready()) {
                lock.unlock();
                Handler(std::move(handler)).complete();
                return;
            }
            // The slot has to be read before the next line moves the handler away.
            auto slot = asio::get_associated_cancellation_slot(handler);
            t.waiter = Handler(std::move(handler));
            if (slot.is_connected()) {
                // The weak pointer keeps the cancellation slot from prolonging the life of the
                // transfer.
                slot.assign([weak = t.weak_from_this()](asio::cancellation_type) {
                    auto t = weak.lock();
                    if (!t) return;
                    std::unique_lock lock(t->mutex);
                    // The loop has already taken the handler to complete it, so the cancellation
                    // has nothing left to do.
                    if (!t->waiter) return;
                    Handler handler = std::move(t->waiter);
                    t->waiter = {};
                    lock.unlock();
                    handler.complete(asio::error::operation_aborted);
                });
            }
        },
        token);
    // A cancelled wait leaves the coroutine as an exception, which unwinds the caller's locals.
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace

// curl says through on_socket and on_timer which sockets and timeouts it wants watched. Asio does
// the waiting and reports back through action, which lets curl work and then collects the
// transfers that have ended.
struct HttpClient::Loop {
    struct Socket {
        explicit Socket(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd) {}
        asio::posix::stream_descriptor descriptor;
        // The CURL_POLL_* value curl last asked for. Wait handlers read it again when they run,
        // because it can change in the meantime.
        int what = 0;
        // A wait for this direction is pending; arm does not start a second one.
        bool reading = false;
        bool writing = false;
        bool closed = false;
    };

    asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer timer{io};
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    // Holds each added transfer until it ends, so the raw pointers given to curl stay valid even
    // when the stream is already gone.
    std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
    std::jthread thread;

    Loop() {
        curl_start_once();
        multi = curl_multi_init();
        if (!multi) {
            logger("quillmar_core::http")->critical("failed to build HTTP client");
            std::abort();
        }
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // Started last, when the multi handle and its callbacks are in place.
        thread = spawn_thread("quillmar-http", [this] { io.run(); });
    }

    ~Loop() {
        // The clean-up runs on the loop thread, behind the jobs posted earlier. Dropping the work
        // guard then lets io.run() return, and the join waits for that before the members are
        // destroyed.
        asio::post(io, [this] { shutdown(); });
        work.reset();
        if (thread.joinable()) thread.join();
    }

    void shutdown() {
        for (auto& [easy, t] : active) {
            // Each transfer is detached from curl before its reader is woken. Its easy handle is
            // freed later, with the last reference to the transfer.
            curl_multi_remove_handle(multi, easy);
            t->finish(TransportError{.message = "the HTTP client was closed"});
        }
        active.clear();
        curl_multi_cleanup(multi);  // closes pooled connections (their watches go below)
        // action and add test for null, so handlers that still run after this do not touch the
        // freed handle.
        multi = nullptr;
        for (auto& [fd, s] : sockets) forget(*s);
        sockets.clear();
        timer.cancel();
    }

    static void forget(Socket& s) {
        // Cancelled waits still run their handlers later. They see this flag and leave the
        // descriptor number alone, which may by then belong to another socket.
        s.closed = true;
        error_code ignored;
        s.descriptor.cancel(ignored);
        s.descriptor.release();  // curl closes the socket itself
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* data, void*) {
        auto* loop = static_cast<Loop*>(data);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = loop->sockets.find(fd); it != loop->sockets.end()) {
                forget(*it->second);
                loop->sockets.erase(it);
            }
            return 0;
        }
        // For a new descriptor the lookup creates an empty slot, which the next line fills.
        auto& s = loop->sockets[fd];
        if (!s) s = std::make_shared<Socket>(loop->io, fd);
        // A pending wait is not restarted when the interest changes; its handler compares with the
        // new value.
        s->what = what;
        loop->arm(fd, s);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* data) {
        auto* loop = static_cast<Loop*>(data);
        loop->timer.cancel();
        // A negative value only removes the timer. Even 0 goes through the timer, because curl
        // must not be called again from inside its own callback.
        if (ms >= 0) {
            loop->timer.expires_after(std::chrono::milliseconds(ms));
            loop->timer.async_wait([loop](error_code ec) {
                // A cancelled or replaced timer arrives here with an error and is ignored.
                if (!ec) loop->action(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
        // An Asio wait fires once, so the handler arms the socket again after each event for as
        // long as curl wants it. Reading and writing are tracked apart and can both be pending.
        if ((s->what & CURL_POLL_IN) && !s->reading) {
            s->reading = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [this, fd, s](error_code ec) {
                                         s->reading = false;
                                         // curl may have dropped the socket or lost interest in
                                         // reading while the wait was pending.
                                         if (s->closed || !(s->what & CURL_POLL_IN)) return;
                                         // A failed wait is passed on as an error event, so that
                                         // curl finds the cause and ends the transfer itself.
                                         action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                         // action can lead to on_socket, which may have closed
                                         // this entry, so the flag is tested again.
                                         if (!s->closed) arm(fd, s);
                                     });
        }
        if ((s->what & CURL_POLL_OUT) && !s->writing) {
            s->writing = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [this, fd, s](error_code ec) {
                                         s->writing = false;
                                         if (s->closed || !(s->what & CURL_POLL_OUT)) return;
                                         action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                         if (!s->closed) arm(fd, s);
                                     });
        }
    }

    void action(curl_socket_t fd, int events) {
        if (!multi) return;
        int running = 0;
        // curl may call any of the callbacks in this class from inside this call.
        curl_multi_socket_action(multi, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            // Copied now, because the message is no longer valid once the handle is removed from
            // the multi handle.
            const CURLcode result = msg->data.result;
            auto it = active.find(easy);
            if (it == active.end()) continue;
            // Moved out before the erase, so that the transfer lives on until the end of this
            // pass.
            auto t = std::move(it->second);
            active.erase(it);
            curl_multi_remove_handle(multi, easy);
            // The order matters: the head is published first, and the easy handle is freed and
            // nulled here on the loop thread, all before finish wakes the reader.
            publish_head_if_missing(*t);
            auto failure = t->curl_failure(result);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
            t->finish(std::move(failure));
        }
    }

    // A body without a blank line after the head cannot happen over HTTP/1.1 or HTTP/2,
    // but the reader must never see body bytes before a head.
    static void publish_head_if_missing(HttpTransfer& t) {
        std::unique_lock lock(t.mutex);
        // Status 0 means that no status line was read, so there is no head to publish.
        if (t.head_done || t.building.status == 0) return;
        t.head = t.building;
        t.head_done = true;
    }

    void add(std::shared_ptr<HttpTransfer> t) {
        if (!multi) {
            t->finish(TransportError{.message = "the HTTP client was closed"});
            return;
        }
        // Adding makes curl request a timeout through on_timer, and that timer starts the
        // transfer. A refused transfer never enters `active`, and its destructor frees the handle.
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            t->finish(build_error("the request was refused by the HTTP library"));
            return;
        }
        active.emplace(t->easy, std::move(t));
    }

    void abort(const std::shared_ptr<HttpTransfer>& t) {
        // A transfer that ended normally has a null handle, which is not in `active`, and finish
        // then returns at once. An abort that comes late therefore does nothing.
        auto it = active.find(t->easy);
        if (it != active.end()) {
            active.erase(it);
            // Removing a transfer that has not ended closes its connection.
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        t->finish(TransportError{.message = "the request was cancelled"});
    }

    void resume(const std::shared_ptr<HttpTransfer>& t) {
        // The transfer may have ended between the post and this call. Unpausing can deliver data
        // through on_body at once, so the mutex must not be held here.
        if (active.contains(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }

    static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* data) {
        auto* t = static_cast<HttpTransfer*>(data);
        // curl calls this once per header line, including the status line and the blank line at
        // the end.
        const std::size_t n = size * count;
        const std::string_view line(bytes, n);
        if (line.starts_with("HTTP/")) {
            // Each status line starts a new head, so the headers of an interim answer such as 103
            // do not mix with the final ones.
            t->building = {};
            const std::size_t space = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8 and the digits are at 9 to 11, so at least 12
            // characters are needed.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                unsigned status = 0;
                for (char c : line.substr(space + 1, 3)) {
                    // Leaves the status at 0, so this head is not published. Returning `n` tells
                    // curl the bytes were taken; another count would end the transfer with an
                    // error.
                    if (c < '0' || c > '9') return n;
                    status = status * 10 + unsigned(c - '0');
                }
                t->building.status = std::uint16_t(status);
            }
        } else if (trim_blank(line).empty()) {
            // Interim 1xx heads are not shown to the reader, who waits for the final one.
            if (t->building.status >= 200) {
                std::unique_lock lock(t->mutex);
                t->head = t->building;
                t->head_done = true;
                t->wake(lock);
            }
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            t->building.headers.push_back({std::string(trim_blank(line.substr(0, colon))),
                                           std::string(trim_blank(line.substr(colon + 1)))});
        }
        return n;
    }

    static std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* data) {
        auto* t = static_cast<HttpTransfer*>(data);
        const std::size_t n = size * count;
        publish_head_if_missing(*t);
        std::unique_lock lock(t->mutex);
        // Tested before the piece is stored: curl keeps a refused piece and delivers it again
        // after the resume. The queue can pass the limit by one piece: with 1048575 bytes queued,
        // 16384 more are still taken, and the next call pauses.
        if (t->queued >= kPauseAt) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // An empty piece adds no chunk and wakes nobody. The 0 equals `n`, so curl takes it as
        // success.
        if (n == 0) return 0;
        t->chunks.emplace_back(bytes, n);
        t->queued += n;
        t->wake(lock);
        return n;
    }
};

HttpClient::HttpClient() : loop_(std::make_unique<Loop>()) {}
HttpClient::~HttpClient() = default;

// open calls shared_from_this, so a client has to be owned by a shared pointer.
std::shared_ptr<HttpClient> http_client_new() {
    return std::shared_ptr<HttpClient>(new HttpClient());
}

// Resumes when the head has arrived or the transfer has failed. The body keeps coming in on the
// loop thread and is fetched with next_chunk.
asio::awaitable<std::expected<HttpStream, TransportError>> HttpClient::open(HttpRequest request) {
    if (auto bad = http_request_check(request)) co_return std::unexpected(std::move(*bad));

    auto t = std::make_shared<HttpTransfer>();
    t->secrets = std::move(request.secrets);
    t->request_body = std::move(request.body);
    t->easy = curl_easy_init();
    if (!t->easy) co_return std::unexpected(build_error("out of memory"));
    CURL* e = t->easy;
    // curl copies string options such as this one, so the request's URL need not outlive the call.
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Other schemes that curl knows, such as file, are refused.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals, which do not mix with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
    if (request.timeout) {
        // For curl 0 means no limit, so a timeout of 0 is raised to 1 ms. The limit covers the
        // whole transfer, body included.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         long(std::max<std::int64_t>(1, request.timeout->count())));
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Loop::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Loop::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (request.method == "HEAD") {
        // Without this curl would wait for a body that an answer to HEAD never has.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || !t->request_body.empty()) {
        // The explicit size lets the body hold zero bytes or be empty. POSTFIELDS selects POST, so
        // for another method with a body, such as PUT, only the method word is replaced
        // afterwards.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& h : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    // Made before the wait, so that if the wait throws on cancellation, the stream's destructor
    // aborts the transfer.
    HttpStream stream(shared_from_this(), t);
    asio::post(loop_->io, [loop = loop_.get(), t] { loop->add(t); });
    co_await wait_until(*t, [&t] { return t->head_done || t->finished; });

    std::unique_lock lock(t->mutex);
    // The head is tested first: if the transfer has also failed by now, the caller still gets the
    // stream, and next_chunk reports the error after the pieces that arrived.
    if (t->head_done) {
        stream.head_ = t->head;
        lock.unlock();
        co_return std::move(stream);
    }
    TransportError failure = t->error.value_or(TransportError{.message = "no answer"});
    stream.ended_ = true;
    co_return std::unexpected(std::move(failure));
}

asio::awaitable<std::expected<HttpResponse, TransportError>> HttpClient::fetch(
    HttpRequest request) {
    auto stream = co_await open(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_body();
    // A failure in the middle of the body discards the part already read.
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return HttpResponse{stream->head(), std::move(*body)};
}

HttpStream::HttpStream(std::shared_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer)
    : client_(std::move(client)), transfer_(std::move(transfer)) {}

// The source is left without a transfer, so its destructor has nothing to abort.
HttpStream::HttpStream(HttpStream&& other) noexcept
    : client_(std::move(other.client_)),
      transfer_(std::move(other.transfer_)),
      head_(std::move(other.head_)),
      ended_(other.ended_) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
    if (this != &other) {
        // The transfer held so far is given up before the new one is taken over.
        abort();
        client_ = std::move(other.client_);
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
        ended_ = other.ended_;
    }
    return *this;
}

HttpStream::~HttpStream() {
    abort();
}

void HttpStream::abort() noexcept {
    if (!transfer_ || !client_) return;
    bool running;
    {
        std::lock_guard lock(transfer_->mutex);
        // A finished transfer needs nothing more from the loop. The lock covers only this read and
        // is released before the post.
        running = !transfer_->finished;
    }
    if (running) {
        // The job holds its own reference to the transfer, so that it outlives the stream. The
        // client is released only after the post; if that destroys it, the loop's shutdown is
        // queued behind this job.
        asio::post(client_->loop_->io,
                   [loop = client_->loop_.get(), t = transfer_] { loop->abort(t); });
    }
    transfer_.reset();
    client_.reset();
}

asio::awaitable<std::expected<std::optional<std::string>, TransportError>>
HttpStream::next_chunk() {
    using Result = std::expected<std::optional<std::string>, TransportError>;
    // After the end each further call returns an empty optional again.
    if (ended_ || !transfer_) co_return Result(std::nullopt);
    // A reference of its own keeps the transfer alive across the suspension.
    auto t = transfer_;
    co_await wait_until(*t, [&t] { return !t->chunks.empty() || t->finished; });
    std::unique_lock lock(t->mutex);
    // Queued pieces are handed out before the end or an error is reported, so data that arrived
    // ahead of a failure is not lost.
    if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk.size();
        // Goes on only when the queue is empty, not as soon as it falls below the limit. The flag
        // is cleared under the lock, so one pause leads to one resume.
        const bool resume = t->paused && t->queued == 0;
        if (resume) t->paused = false;
        lock.unlock();
        if (resume) {
            asio::post(client_->loop_->io, [loop = client_->loop_.get(), t] { loop->resume(t); });
        }
        co_return Result(std::move(chunk));
    }
    // Set for both outcomes: an error is returned once, and later calls report a plain end.
    ended_ = true;
    if (t->error) co_return std::unexpected(*t->error);
    co_return Result(std::nullopt);
}

asio::awaitable<std::expected<std::string, TransportError>> HttpStream::read_body(
    std::size_t limit) {
    std::string body;
    // A declared length above the limit is refused before any body is read. A missing or
    // unreadable length is no error here, because the loop below counts the real bytes.
    if (auto length = head_.header("content-length")) {
        std::size_t declared = 0;
        if (std::from_chars(length->data(), length->data() + length->size(), declared).ec ==
                std::errc{} &&
            declared > limit) {
            abort();
            co_return std::unexpected(
                TransportError{.message = "answer body too large", .answer_arrived = true});
        }
    }
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        // A body of exactly `limit` bytes passes: with a limit of 10, 6 + 4 is accepted and 6 + 5
        // is refused. The abort stops the rest from being downloaded.
        if (body.size() + (*chunk)->size() > limit) {
            abort();
            co_return std::unexpected(
                TransportError{.message = "answer body too large", .answer_arrived = true});
        }
        body += **chunk;
    }
}

}  // namespace quillmar
