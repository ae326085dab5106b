/*
 * Shows a web page in a separate helper process and trades framed JSON messages with it over a
 * Unix socket pair. The constructor spawns the helper and registers the host's end with JUCE's
 * event loop; from there received bytes pass through the frame reader to the handler, which
 * answers page calls and asset requests. A failed write, the end of input or a broken stream only
 * schedules the shutdown, so the socket is not closed underneath the function still using it.
 */
#include "plugin/webview_helper_kit.h"

#include "webview/choc_web_view.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

extern char** environ;

namespace tshost {

namespace {

// The helper learns this number from its --fd argument, so dup2 and the argument list must use the
// same one.
constexpr int kChildSocketFd = 3;
// A helper that takes longer than this to accept a message is taken for hung.
constexpr int kSendTimeoutSeconds = 2;
constexpr auto kExitGrace = std::chrono::milliseconds(1000);

}  // namespace

HelperKit::HelperKit(kelm::webview::KitOptions opts, const juce::File& program, std::function<void()> closed)
    : options(std::move(opts)), onClosed(std::move(closed)) {
    int pair[2];
    // On failure both socket and child keep their -1, so started() reports false and send refuses.
    // Close-on-exec keeps the pair out of other programs the host launches.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // The child's end becomes its fd 3 (dup2 clears close-on-exec there); the
    // host keeps no copy of it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kChildSocketFd);
    const std::string path = program.getFullPathName().toStdString();
    std::vector<std::string> args{path, "--fd", std::to_string(kChildSocketFd)};
    if (options.resourceHandler) args.emplace_back("--home");
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // returns; argv itself has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        return;
    }
    child = pid;
    socket = pair[0];
    // Without a limit, a helper that stops reading would block the calling thread for good once
    // the socket's buffer is full.
    const timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    juce::LinuxEventLoop::registerFdCallback(socket, [this](int) { onReadable(); });
}

HelperKit::~HelperKit() {
    cancelPendingUpdate();
    // An owner that is destroying the kit gets no callback from the stop below.
    onClosed = nullptr;
    stop();
}

// Can be called repeatedly: a second call finds both the socket and the child at -1, so onClosed
// runs at most once.
void HelperKit::stop() {
    if (socket >= 0) {
        juce::LinuxEventLoop::unregisterFdCallback(socket);
        ::close(socket);  // the helper sees the end of its input and quits
        socket = -1;
    }
    holder.embed.reset();
    if (child > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
        // With WNOHANG a 0 means the child still runs; any other result ends the wait. Past the
        // deadline the blocking waitpid after SIGKILL collects the process, so no zombie remains.
        while (::waitpid(child, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        child = -1;
        if (onClosed) onClosed();
    }
}

bool HelperKit::send(const nlohmann::json& message, const std::vector<uint8_t>& body) {
    if (socket < 0) return false;
    const std::vector<uint8_t> frame = kelm::webview::encodeFrame(message, body);
    size_t sent = 0;
    // The socket may take only part of a frame, so the rest is sent from the offset reached.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the host.
    while (sent < frame.size()) {
        const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            triggerAsyncUpdate();  // a hung or dead helper is ended outside this call
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool HelperKit::setHtml(const std::string& html) { return send({{"t", "html"}, {"html", html}}); }

void HelperKit::evaluateJavascript(const std::string& script) { send({{"t", "eval"}, {"js", script}}); }

void HelperKit::bind(const std::string& name, Callback callback) {
    callbacks[name] = std::move(callback);
    send({{"t", "bind"}, {"name", name}});
}

void HelperKit::setFrame(int x, int y, int width, int height) { holder.setBounds(x, y, width, height); }

void HelperKit::addTo(void* parentView) {
    static_cast<juce::Component*>(parentView)->addAndMakeVisible(holder);
}

void HelperKit::onReadable() {
    uint8_t buffer[65536];
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) reader.feed(buffer, static_cast<size_t>(n));
    while (auto frame = reader.next()) handle(*frame);
    if (n <= 0 || reader.broken()) triggerAsyncUpdate();
}

void HelperKit::handle(const kelm::webview::Frame& frame) {
    const nlohmann::json& m = frame.message;
    const std::string type = m["t"].get<std::string>();
    const nlohmann::json id = m.value("id", nlohmann::json());
    if (type == "ready" && !holder.embed && m.value("window", nlohmann::json()).is_number_unsigned()) {
        holder.embed = std::make_unique<juce::XEmbedComponent>(m["window"].get<unsigned long>(), true, false);
        holder.addAndMakeVisible(*holder.embed);
        holder.resized();
        if (options.onReady) options.onReady();
    } else if (type == "call" && id.is_number_unsigned()) {
        const nlohmann::json& name = m.value("name", nlohmann::json());
        // An unknown or non-string name still gets an answer, with a null value, so the page's
        // call does not wait forever.
        const auto found = name.is_string() ? callbacks.find(name.get<std::string>()) : callbacks.end();
        nlohmann::json value = found != callbacks.end() && found->second ? found->second(m.value("args", nlohmann::json()))
                                                                        : nlohmann::json();
        send({{"t", "answer"}, {"id", id}, {"value", std::move(value)}});
    } else if (type == "assetRequest" && id.is_number_unsigned()) {
        const nlohmann::json& path = m.value("path", nlohmann::json());
        std::optional<kelm::webview::Resource> resource;
        if (options.resourceHandler && path.is_string()) resource = options.resourceHandler(path.get<std::string>());
        if (resource)
            send({{"t", "asset"}, {"id", id}, {"found", true}, {"mime", resource->mimeType}}, resource->data);
        else
            send({{"t", "asset"}, {"id", id}, {"found", false}});
    }
}

std::unique_ptr<kelm::webview::IWebView> makeHelperWebView(const juce::File& program, const std::string& assetRoot,
                                                           std::function<void()> onClosed,
                                                           std::function<void(HelperKit&)> onKit) {
    // The lambda borrows the parameters by reference, so it is valid only while this function
    // runs, and its first call takes onClosed away.
    return std::make_unique<kelm::webview::ChocWebView>(
        assetRoot, [&](kelm::webview::KitOptions options) {
            auto kit = std::make_unique<HelperKit>(std::move(options), program, std::move(onClosed));
            if (onKit) onKit(*kit);
            return kit;
        });
}

}  // namespace tshost
