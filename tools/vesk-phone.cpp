// Reference phone client: pairs with a desktop from its link, then sends,
// receives and pings as a trusted phone. The phone's side of the protocol:
// it seals with c2s, opens with s2c, and refuses a desktop whose Welcome key
// differs from the one it was given.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "phone_bench.hpp"
#endif
#include "console.hpp"
#include "phone_link.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/session.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace vesk;
using namespace vesk::phone;

namespace {

// Apart from bench, each command is one blocking routine: main picks it by the first argument,
// parse_args sorts the rest, and the command loads the saved state or, when pairing, builds it
// from the link. That state goes to a Connection, whose open() must succeed before send() or
// receive(), because only open() fills the two cipher states. A failure in open() comes back as
// text, so the caller can choose to retry. After that, a bad frame or a failed write ends the
// process through die(), while a connection that ends shows up as an empty receive().
constexpr const char* USAGE =
    "usage: vesk-phone pair LINK [--name NAME] [--state FILE]\n"
    "       vesk-phone listen [--json] [--state FILE]\n"
    "       vesk-phone send TEXT [--sensitive] [--state FILE]\n"
    "       vesk-phone ping [--state FILE]\n"
    "       vesk-phone bench MODE [options]   (see `vesk-phone bench --help`)\n";

// Code 2 marks a misused command line, the default 1 a failure while running. std::exit does not
// unwind the stack, so a live Connection is not destroyed; a close handshake has to happen before
// this call.
[[noreturn]] void die(const std::string& message, int code = 1) {
    std::fprintf(stderr, "vesk-phone: %s\n", message.c_str());
    std::exit(code);
}

// A non-empty XDG_CONFIG_HOME wins, then HOME plus .config, then .config under the working
// directory. With HOME=/home/u and the first one unset, the result is
// /home/u/.config/vesk-phone/state.json. The folder may be missing, since save_state creates it.
std::string default_state_path() {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base = config && *config ? fs::path(config) : fs::path(home ? home : ".") / ".config";
    return (base / "vesk-phone" / "state.json").string();
}

std::string phone_host_name() {
    boost::system::error_code ec;
    std::string name = boost::asio::ip::host_name(ec);
    if (ec || name.empty()) return "vesk-phone";
    return name;
}

// A sealed connection as the phone sees it.
class Connection {
public:
    // The io_context only supplies the socket's executor; the calls here are the blocking forms,
    // so nobody runs it. It must outlive the Connection, which is why the commands declare it
    // first.
    Connection(asio::io_context& io) : ws_(io) {}

    // Connects to the first host that answers and runs Hello/Welcome. An
    // error text when that fails; refused() tells a refusal by the desktop
    // (a close code, or a Welcome with the wrong key) from an unreachable one.
    std::optional<std::string> open(const std::vector<std::string>& hosts, std::uint16_t port,
                                    const Identity& me, const core::PublicKey& desktop_key,
                                    bool pairing_refusals) {
        // Without this check the loop would be skipped and the message after it would name no
        // cause.
        if (hosts.empty()) return "the desktop has no address to try";
        std::string last_error;
        bool connected = false;
        // A host counts only once lookup, TCP connect and WebSocket upgrade have all passed; the
        // shared ec makes each step skip itself after an earlier failure. If A refuses the TCP
        // connection, its upgrade is skipped, the socket is closed and B is tried.
        for (const auto& host : hosts) {
            beast::error_code ec;
            tcp::resolver resolver(ws_.get_executor());
            auto endpoints = resolver.resolve(host, std::to_string(port), ec);
            if (!ec) asio::connect(ws_.next_layer(), endpoints, ec);
            if (!ec) ws_.handshake(host + ":" + std::to_string(port), "/", ec);
            if (!ec) {
                connected = true;
                break;
            }
            // Overwritten on each failure, so the final message names just the last host tried.
            last_error = host + ": " + ec.message();
            beast::error_code ignored;
            ws_.next_layer().close(ignored);
        }
        if (!connected) return "cannot reach the desktop (" + last_error + ")";
        beast::error_code nodelay_ec;
        // Turns off Nagle's algorithm, so a small frame is not held back waiting for an
        // acknowledgement. An error is ignored because it costs only latency.
        ws_.next_layer().set_option(tcp::no_delay(true), nodelay_ec);
        ws_.auto_fragment(false);
        ws_.read_message_max(0);

        // Kept until the keys are derived below: its nonce is one of their inputs and is stored
        // nowhere else.
        HelloSecrets hello = make_hello(me);
        ws_.text(true);
        beast::error_code ec;
        ws_.write(asio::buffer(hello.text), ec);
        if (ec) return "sending the hello failed: " + ec.message();
        beast::flat_buffer buffer;
        ws_.read(buffer, ec);
        // A close frame in place of the Welcome is the desktop's answer, so it counts as a
        // refusal. Other read errors leave refused_ false, which lets listen try again.
        if (ec == websocket::error::closed) {
            refused_ = true;
            return refusal_message(ws_.reason().code, pairing_refusals);
        }
        if (ec) return "the desktop ended the connection: " + ec.message();
        // Set ahead of the checks so that each early return below reports a refusal, and cleared
        // only once the keys exist. A binary or malformed Welcome therefore stops listen instead
        // of being retried every second.
        refused_ = true;
        if (!ws_.got_text()) return protocol_failure("the desktop's welcome is not a text message");
        auto welcome = parse_welcome(beast::buffers_to_string(buffer.data()));
        if (!welcome) return protocol_failure("the desktop's welcome is not valid");
        if (welcome->public_key != desktop_key)
            return protocol_failure(
                "the desktop's key differs from the one this phone was given: refusing it");
        // Nonces from both sides go in. The key used is the caller's, which by now is known to
        // equal the one in the Welcome.
        auto keys = core::derive_keys(me.secret, desktop_key, hello.nonce, welcome->nonce);
        if (!keys) return protocol_failure("the desktop's key is unusable");
        refused_ = false;
        send_.emplace(keys->c2s);
        recv_.emplace(keys->s2c);
        status_ = welcome->status;
        return std::nullopt;
    }

    // Tells something only after open() has returned an error.
    bool refused() const { return refused_; }

    // Either "trusted" or "pairing" after a successful open(), since parse_welcome rejects other
    // values; empty before that.
    const std::string& status() const { return status_; }

    // Needs a successful open(), because send_ is dereferenced without a check. There is no result
    // to look at: a failed write ends the process.
    void send(const core::Message& m) {
        std::string body = core::to_envelope_json(m);
        auto frame =
            send_->seal(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        // open() left the stream in text mode for the Hello, so it has to be switched before a
        // sealed frame goes out.
        ws_.binary(true);
        write_bytes(frame);
    }

    // The next sealed message, or nothing when the connection ends (the close
    // code, if any, is in close_code()).
    std::optional<core::Message> receive() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            // The code stays 0 when the transport drops without a close frame; callers then fall
            // back to the text in ended().
            close_code_ = ws_.reason().code;
            ended_ = ec.message();
            return std::nullopt;
        }
        // From here on a violation ends the process, so an empty result can only mean that the
        // connection ended.
        if (ws_.got_text()) fail_and_close("the desktop sent a text message after its welcome");
        auto data = buffer.data();
        std::span<const std::uint8_t> frame(static_cast<const std::uint8_t*>(data.data()),
                                            data.size());
        auto plain = recv_->open(frame);
        if (!plain) fail_and_close("a frame from the desktop does not open");
        auto m = core::from_envelope(*plain);
        if (!m) fail_and_close("the desktop sent an invalid envelope");
        return m;
    }

    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

    int close_code() const { return close_code_; }
    const std::string& ended() const { return ended_; }

private:
    void write_bytes(const std::vector<std::uint8_t>& bytes) {
        beast::error_code ec;
        ws_.write(asio::buffer(bytes), ec);
        if (ec) die("sending failed: " + ec.message());
    }
    // Hands back the reason it was given, so that open() can close and report in one return
    // statement. Unlike fail_and_close, it leaves the decision to exit to the caller.
    std::string protocol_failure(const std::string& why) {
        beast::error_code ec;
        ws_.close(websocket::close_reason(core::CLOSE_PROTOCOL_ERROR), ec);
        return why;
    }
    // receive() relies on this not returning: it dereferences its results right after the checks.
    [[noreturn]] void fail_and_close(const std::string& why) {
        beast::error_code ec;
        ws_.close(websocket::close_reason(core::CLOSE_PROTOCOL_ERROR), ec);
        die(why);
    }

    websocket::stream<tcp::socket> ws_;
    std::optional<core::CipherState> send_, recv_;
    std::string status_;
    int close_code_ = 0;
    bool refused_ = false;
    std::string ended_;
};

// One structure serves several commands, so an option that a command does not read is accepted and
// ignored, such as --json with ping.
struct Args {
    std::vector<std::string> positional;
    std::optional<std::string> name, state;
    bool json = false, sensitive = false;
};

Args parse_args(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        // Advances the loop's own i, so the value is not read again as an argument. The next
        // argument is taken as it stands: "--name --json" sets the name to "--json".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(s + " needs a value\n" + USAGE, 2);
            return argv[++i];
        };
        // For "send hi --sensitive" this leaves positional as {"hi"} and sensitive true. A
        // repeated option keeps its last value. An unlisted argument starting with two dashes is
        // an error, so such a text cannot be sent; one dash passes as positional.
        if (s == "--name")
            a.name = value();
        else if (s == "--state")
            a.state = value();
        else if (s == "--json")
            a.json = true;
        else if (s == "--sensitive")
            a.sensitive = true;
        else if (s.rfind("--", 0) == 0)
            die("unknown option " + s + "\n" + USAGE, 2);
        else
            a.positional.push_back(s);
    }
    return a;
}

// Missing and malformed files give the same message, since load_state reports both as absent.
State load_or_die(const std::string& path) {
    auto s = load_state(path);
    if (!s) die("no usable state in " + path + ": pair first (vesk-phone pair LINK)");
    return *s;
}

int cmd_pair(const Args& a) {
    if (a.positional.size() != 1) die(std::string("pair needs one LINK\n") + USAGE, 2);
    auto link = parse_link(a.positional[0]);
    if (!link) die("not a pairing link: " + a.positional[0], 2);
    // parse_link accepts any 32-bit version number, so the comparison has to be made here, before
    // connecting.
    if (link->version != core::PROTOCOL_VERSION)
        die("protocol version " + std::to_string(link->version) + " is not supported");

    State state;
    // Each pairing makes a new secret, even when a state file exists; success replaces that file.
    state.me = new_identity(a.name.value_or(phone_host_name()));
    state.desktop_key = link->public_key;
    state.desktop_name = link->name;
    state.hosts = link->hosts;
    state.port = link->port;

    asio::io_context io;
    Connection c(io);
    if (auto error = c.open(state.hosts, state.port, state.me, state.desktop_key, true))
        die(*error);
    // A "trusted" Welcome skips the exchange, and the desktop name from the link is kept.
    if (c.status() == "pairing") {
        // The token leaves the phone only here, sealed, after open() has matched the desktop's key
        // to the one in the link.
        c.send(core::Pair{link->token});
        auto m = c.receive();
        if (!m) {
            if (c.close_code() != 0) die(refusal_message(c.close_code(), true));
            die("the desktop ended the connection: " + c.ended());
        }
        auto* paired = std::get_if<core::Paired>(&*m);
        if (paired == nullptr) die("the desktop did not confirm the pairing");
        state.desktop_name = paired->name;
    }
    c.close();
    const std::string path = a.state.value_or(default_state_path());
    // Written only after the exchange has succeeded, so a refused pairing leaves an earlier state
    // file as it was.
    if (!save_state(path, state)) die("cannot save the state to " + path);
    std::printf("paired with %s (%s); state saved to %s\n", state.desktop_name.c_str(),
                core::fingerprint(state.desktop_key).c_str(), path.c_str());
    return 0;
}

int cmd_listen(const Args& a) {
    State s = load_or_die(a.state.value_or(default_state_path()));
    // The loop ends only with the process. The first pass connects at once; later ones wait a
    // second, so an unreachable desktop is not tried in a tight loop.
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(std::chrono::seconds(1));
        // New on each pass, so no cipher state, close code or refusal carries over from the last
        // connection.
        asio::io_context io;
        Connection c(io);
        // A refused Hello (forgotten phone, wrong desktop) ends the program;
        // a dropped or unreachable connection is retried.
        if (auto error = c.open(s.hosts, s.port, s.me, s.desktop_key, false)) {
            if (c.refused()) die(*error);
            std::fprintf(stderr, "vesk-phone: %s, retrying\n", error->c_str());
            continue;
        }
        if (c.status() != "trusted") {
            c.close();
            die("the desktop does not know this phone any more; pair again");
        }
        std::fprintf(stderr, "vesk-phone: connected to %s\n", s.desktop_name.c_str());
        while (auto m = c.receive()) {
            if (auto* clip = std::get_if<core::Clip>(&*m)) {
                // JSON escapes line breaks, so a clip stays on one line; in plain output a clip
                // with line breaks spans several.
                if (a.json) {
                    json::object o{
                        {"id", clip->id}, {"text", clip->text}, {"sensitive", clip->sensitive}};
                    std::printf("%s\n", json::serialize(o).c_str());
                } else {
                    std::printf("%s\n", clip->text.c_str());
                }
                // Output to a pipe is buffered in blocks; without the flush a reader would get
                // clips late.
                std::fflush(stdout);
            } else if (std::holds_alternative<core::Ping>(*m)) {
                c.send(core::Pong{});
            }
        }
        std::fprintf(stderr, "vesk-phone: connection ended (%s), reconnecting\n",
                     c.close_code() ? ("close code " + std::to_string(c.close_code())).c_str()
                                    : c.ended().c_str());
    }
}

// Connects as an already paired phone; any other outcome ends the program.
void open_trusted_or_die(Connection& c, const State& s) {
    if (auto error = c.open(s.hosts, s.port, s.me, s.desktop_key, false)) die(*error);
    if (c.status() != "trusted") {
        c.close();
        die("the desktop does not know this phone any more; pair again");
    }
}

int cmd_send(const Args& a) {
    if (a.positional.size() != 1) die(std::string("send needs one TEXT\n") + USAGE, 2);
    State s = load_or_die(a.state.value_or(default_state_path()));
    asio::io_context io;
    Connection c(io);
    open_trusted_or_die(c, s);
    core::Clip clip = core::new_clip(a.positional[0]);
    clip.sensitive = a.sensitive;
    // Success means that the clip was written to the connection; no reply from the desktop is
    // awaited.
    c.send(clip);
    c.close();
    return 0;
}

int cmd_ping(const Args& a) {
    State s = load_or_die(a.state.value_or(default_state_path()));
    asio::io_context io;
    Connection c(io);
    open_trusted_or_die(c, s);
    // Started after the handshake, so the figure covers the sealed round trip and not the
    // connection setup.
    auto t0 = std::chrono::steady_clock::now();
    c.send(core::Ping{});
    for (;;) {
        // Clips and pings that arrive before the pong are dropped, and such a ping gets no answer.
        auto m = c.receive();
        if (!m) die("the connection ended before the pong: " + c.ended());
        if (std::holds_alternative<core::Pong>(*m)) break;
    }
    // Counted in whole microseconds and divided as a double when printed: 1234 becomes 1.234 ms.
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    c.close();
    std::printf("pong from %s in %.3f ms\n", s.desktop_name.c_str(), us / 1000.0);
    return 0;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    tools::Utf8Args args(raw_argc, raw_argv);
    const int argc = args.argc();
    char** argv = args.argv();
    tools::lines_end_in_lf();
    if (argc < 2) die(USAGE, 2);
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
#ifndef _WIN32
    // The load generator measures with Linux's resource accounting.
    if (cmd == "bench") return run_bench(argc - 2, argv + 2);
#endif
    // Comes after the bench branch, because parse_args would reject an option such as bench's
    // --help as unknown.
    Args a = parse_args(argc, argv, 2);
    if (cmd == "pair") return cmd_pair(a);
    if (cmd == "listen") return cmd_listen(a);
    if (cmd == "send") return cmd_send(a);
    if (cmd == "ping") return cmd_ping(a);
    die("unknown command " + cmd + "\n" + USAGE, 2);
}
