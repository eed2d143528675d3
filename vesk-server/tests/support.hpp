/*
 * Lets a test stand on both sides of the server: a sink gathers the events it reports, while a
 * blocking client plays the phone. The phone's calls have an order: connect, then hello, then send
 * and receive. The hello trades public keys and nonces as plain JSON and derives one cipher per
 * direction; later messages travel sealed in binary frames. The stream and both ciphers stay empty
 * until those steps fill them, and are dereferenced without a check. The log is locked, the phone
 * is not.
 */
#pragma once

// Test support: an in-memory device store, a thread-safe event log, and a
// phone that speaks the protocol over a real loopback WebSocket.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/core/encoding.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/session.hpp"
#include "vesk/server/connections.hpp"
#include "vesk/test_support/memory_store.hpp"

namespace vesk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class EventLog {
public:
    server::EventSink sink() {
        // The sink keeps a bare pointer to this log, so the log must outlive whatever holds the
        // sink.
        return [this](server::ServerEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        };
    }
    // Waits (up to 20 s) until `pred` holds for the log; returns the log.
    std::vector<server::ServerEvent> wait(
        const std::function<bool(const std::vector<server::ServerEvent>&)>& pred) {
        std::unique_lock lock(mutex_);
        // The predicate runs with the mutex held, so it must not call back into this log, or it
        // deadlocks. On a timeout the log is returned all the same; callers must check its
        // contents.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(events_); });
        return events_;
    }
    std::vector<server::ServerEvent> snapshot() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    static std::size_t count(const std::vector<server::ServerEvent>& events) {
        std::size_t n = 0;
        // Each match adds 1: a log of Paired, Connected, Connected gives 2 for Connected.
        for (const auto& e : events) n += std::holds_alternative<T>(e);
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<server::ServerEvent> events_;
};

// What a phone gets back: a message, or the end of the connection with the
// close frame's code and reason (code 0 when no close frame came).
struct Received {
    std::optional<core::Message> message;
    int close_code = 0;
    std::string close_reason;
};

class Phone {
public:
    explicit Phone(std::string name = "Test phone") : name_(std::move(name)) {
        core::random_bytes(secret_);
        public_key_ = core::public_key_of(secret_);
    }
    // A second phone with the same key pair: the same phone connected twice.
    Phone(std::string name, const Phone& same_keys)
        : name_(std::move(name)), secret_(same_keys.secret_), public_key_(same_keys.public_key_) {}
    const core::PublicKey& public_key() const { return public_key_; }
    std::string fingerprint() const { return core::fingerprint(public_key_); }
    core::TrustedDevice device(std::uint64_t paired_at = 1) const {
        return {public_key_, name_, paired_at};
    }

    void connect(std::uint16_t port, const std::string& path = "/",
                 const std::string& host = "127.0.0.1") {
        // Replaces any earlier stream, so one phone can connect again; the old ciphers stay until
        // the next hello.
        ws_.emplace(io_);
        // The host must be a literal IP address, since no name is resolved; "localhost" throws.
        tcp::endpoint at(asio::ip::make_address(host), port);
        ws_->next_layer().connect(at);
        // Zero lifts Beast's size limit on incoming messages.
        ws_->read_message_max(0);
        ws_->handshake(host, path);
    }

    // Sends the Hello; answers the Welcome's status, or the close code.
    std::variant<std::string, int> hello() {
        core::random_bytes(nonce_);
        boost::json::object o{{"t", "hello"},
                              {"v", 1},
                              {"pk", core::encode_b64(public_key_)},
                              {"n", core::encode_b64(nonce_)},
                              {"name", name_}};
        send_text(boost::json::serialize(o));
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_->read(buffer, ec);
        // No Welcome came: the answer is the close code, or 0 if the connection ended without a
        // close frame.
        if (ec) return static_cast<int>(ws_->reason().code);
        auto v = boost::json::parse(beast::buffers_to_string(buffer.data())).as_object();
        auto pk = core::decode_b64(v.at("pk").as_string());
        auto n = core::decode_b64(v.at("n").as_string());
        core::PublicKey desktop{};
        core::HandshakeNonce desktop_nonce{};
        std::copy(pk->begin(), pk->end(), desktop.begin());
        std::copy(n->begin(), n->end(), desktop_nonce.begin());
        auto keys = core::derive_keys(secret_, desktop, nonce_, desktop_nonce);
        // The phone is the client, so it seals with c2s and opens with s2c. Both are set whatever
        // the status says.
        tx_.emplace(keys->c2s);
        rx_.emplace(keys->s2c);
        return std::string(v.at("status").as_string());
    }

    void send_text(const std::string& text) {
        // The text or binary mode stays on the stream for later writes, so each sender sets its
        // own.
        ws_->text(true);
        ws_->write(asio::buffer(text));
    }
    void send(const core::Message& m) {
        std::string body = core::to_envelope_json(m);
        auto frame =
            tx_->seal(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        ws_->binary(true);
        ws_->write(asio::buffer(frame));
    }
    // Raw bytes as one binary message; a write the desktop cut short is no error here.
    void send_binary(const std::vector<std::uint8_t>& bytes) {
        // These bytes bypass the cipher, which lets a test send frames that were never sealed.
        beast::error_code ec;
        ws_->binary(true);
        ws_->write(asio::buffer(bytes), ec);
    }
    // The pong is only noticed while a read is running, so follow this with receive().
    void ping_frame() { ws_->ping({}); }

    Received receive() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_->read(buffer, ec);
        Received r;
        if (ec) {
            r.close_code = ws_->reason().code;
            r.close_reason = std::string(ws_->reason().reason.c_str());
            return r;
        }
        auto data = buffer.data();
        auto plain =
            rx_->open(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        // A frame that does not open leaves no message and code 0, just like a connection lost
        // without a close frame.
        if (plain) r.message = core::from_envelope(*plain);
        return r;
    }
    void close() {
        beast::error_code ec;
        ws_->close(websocket::close_code::normal, ec);
    }
    // Ends the TCP connection with no close frame, unlike close(), which performs the closing
    // handshake.
    void drop() {
        beast::error_code ec;
        ws_->next_layer().close(ec);
    }
    void set_control_callback(std::function<void(websocket::frame_type)> f) {
        // The callback belongs to the current stream: set it after connect, and again after
        // reconnecting. It fires during reads.
        ws_->control_callback([f](websocket::frame_type kind, beast::string_view) { f(kind); });
    }

private:
    std::string name_;
    core::SecretKey secret_{};
    core::PublicKey public_key_{};
    core::HandshakeNonce nonce_{};
    // Declared before the stream, so that it is destroyed after the socket that uses it. It is
    // never run, as all calls block.
    asio::io_context io_;
    std::optional<websocket::stream<tcp::socket>> ws_;
    std::optional<core::CipherState> tx_, rx_;
};

}  // namespace vesk::test
