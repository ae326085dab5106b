// The plug-in window's web engine, run as its own process so that GTK and
// WebKitGTK never load into the host. It shows one WebKit view in a GtkPlug
// that the plug-in embeds by XEmbed, and speaks the frames of
// webview/helper_protocol.h over the socket it inherits:
//   - the page's bound functions are defined by user scripts at document
//     start; each returns a Promise, posts {id, name, args} to a script
//     message handler, and is resolved by the plug-in's answer;
//   - "tessaro://app/..." requests are forwarded to the plug-in, which serves
//     them from its asset root.
// The process ends when the socket closes or breaks, and when the embedder's
// window disappears with the helper's own inside it.
//
// Usage: tessaro-webview --fd <socket> [--home]

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "webview/helper_protocol.h"

namespace {

using kelm::webview::encodeFrame;
using kelm::webview::Frame;
using nlohmann::json;

constexpr const char* kScheme = "tessaro";
constexpr const char* kHomeUri = "tessaro://app/";

// Defines window.__tshostBridge once per document: define(name) makes a page
// function, resolve(id, value) settles its promise.
constexpr const char* kBridgeScript = R"JS((function(){
if (window.__tshostBridge) return;
var pending = {}, next = 1;
window.__tshostBridge = {
  resolve: function(id, value) { var r = pending[id]; if (r) { delete pending[id]; r(value); } },
  define: function(name) {
    window[name] = function() {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function(resolve) {
        var id = next++;
        pending[id] = resolve;
        window.webkit.messageHandlers.tshost.postMessage(JSON.stringify({id: id, name: name, args: args}));
      });
    };
  }
};
})();)JS";

struct Helper {
    int fd = -1;
    kelm::webview::FrameReader reader;
    std::vector<uint8_t> outgoing;
    guint writeWatch = 0;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::map<uint64_t, WebKitURISchemeRequest*> assetRequests;
    uint64_t nextAssetId = 1;
    Window plugWindow = 0;
    XErrorHandler gdkErrorHandler = nullptr;
};

Helper helper;

void quit() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean flushOutgoing(gint, GIOCondition, gpointer);

// Never blocks: what the socket does not take now is sent when it can.
void send(const json& message) {
    const std::vector<uint8_t> frame = encodeFrame(message);
    helper.outgoing.insert(helper.outgoing.end(), frame.begin(), frame.end());
    flushOutgoing(helper.fd, G_IO_OUT, nullptr);
}

gboolean flushOutgoing(gint, GIOCondition, gpointer) {
    while (!helper.outgoing.empty()) {
        const ssize_t n = ::send(helper.fd, helper.outgoing.data(), helper.outgoing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            quit();
            break;
        }
        helper.outgoing.erase(helper.outgoing.begin(), helper.outgoing.begin() + n);
    }
    if (helper.outgoing.empty()) {
        helper.writeWatch = 0;
        return G_SOURCE_REMOVE;
    }
    if (!helper.writeWatch) helper.writeWatch = g_unix_fd_add(helper.fd, G_IO_OUT, flushOutgoing, nullptr);
    return G_SOURCE_CONTINUE;
}

void runScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(helper.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void defineFunction(const std::string& name) {
    const std::string script = "window.__tshostBridge.define(" + json(name).dump() + ");";
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(helper.content, user);
    webkit_user_script_unref(user);
    runScript(std::string(kBridgeScript) + script);  // the page already shown gets it too
}

void answerAsset(const Frame& frame) {
    const auto found = helper.assetRequests.find(frame.message.value("id", uint64_t(0)));
    if (found == helper.assetRequests.end()) return;
    WebKitURISchemeRequest* request = found->second;
    helper.assetRequests.erase(found);
    if (frame.message.value("found", false)) {
        GBytes* bytes = g_bytes_new(frame.body.data(), frame.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        const std::string mime = frame.message.value("mime", std::string("application/octet-stream"));
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(frame.body.size()), mime.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } else {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
    g_object_unref(request);
}

void handle(const Frame& frame) {
    const std::string type = frame.message["t"].get<std::string>();
    auto text = [&](const char* key) {
        const json& v = frame.message.value(key, json());
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    if (type == "html") {
        webkit_web_view_load_html(helper.view, text("html").c_str(), kHomeUri);
    } else if (type == "eval") {
        runScript(text("js"));
    } else if (type == "bind") {
        defineFunction(text("name"));
    } else if (type == "answer") {
        const json& id = frame.message.value("id", json());
        if (!id.is_number_unsigned()) return;
        runScript("window.__tshostBridge&&window.__tshostBridge.resolve(" + id.dump() + "," +
                  frame.message.value("value", json()).dump(-1, ' ', false, json::error_handler_t::replace) + ");");
    } else if (type == "asset") {
        answerAsset(frame);
    }
}

gboolean readSocket(gint fd, GIOCondition, gpointer) {
    uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
        quit();
        return G_SOURCE_REMOVE;
    }
    helper.reader.feed(buffer, static_cast<size_t>(n));
    while (auto frame = helper.reader.next()) handle(*frame);
    if (helper.reader.broken()) {
        quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// A host that destroys its window before the plug-in's editor destroys the
// plug's window with it. GDK would warn that its window was destroyed under it,
// and end the process with a report of the X error that the next request to
// it draws. With nothing left to show, the helper leaves at once instead,
// quietly, at whichever of the two it meets first; the plug-in then sees its
// socket close.
GdkFilterReturn leaveWithThePlugWindow(GdkXEvent* raw, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type == DestroyNotify && event->xdestroywindow.window == helper.plugWindow) _exit(0);
    return GDK_FILTER_CONTINUE;
}

int leaveOnAnErrorOfThePlugWindow(Display* display, XErrorEvent* error) {
    if ((error->error_code == BadWindow || error->error_code == BadDrawable) && error->resourceid == helper.plugWindow)
        _exit(0);
    return helper.gdkErrorHandler ? helper.gdkErrorHandler(display, error) : 0;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    json call = json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.value("id", json()).is_number_unsigned() || !call.value("name", json()).is_string())
        return;
    send({{"t", "call"}, {"id", call["id"]}, {"name", call["name"]}, {"args", call.value("args", json::array())}});
}

void onAssetRequest(WebKitURISchemeRequest* request, gpointer) {
    const uint64_t id = helper.nextAssetId++;
    helper.assetRequests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    // WebKit hands the path percent-encoded; the plug-in checks what it names.
    char* decoded = g_uri_unescape_string(path ? path : "", nullptr);
    send({{"t", "assetRequest"}, {"id", id}, {"path", decoded ? decoded : ""}});
    g_free(decoded);
}

}  // namespace

int main(int argc, char** argv) {
    bool home = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fd") == 0 && i + 1 < argc) helper.fd = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--home") == 0) home = true;
    }
    if (helper.fd < 0) return 2;
    // The helper never outlives the plug-in that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);

    // WebKitGTK embedded into an X11 window must use the X11 back end.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return 3;

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, onAssetRequest, nullptr, nullptr);

    helper.content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(helper.content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(helper.content, "script-message-received::tshost", G_CALLBACK(onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(helper.content, "tshost");

    WebKitSettings* settings = webkit_settings_new();
    // Software drawing: an embedded view under Xvfb or a remote display has no GL.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager",
                                               helper.content, "web-context", context, nullptr));
    g_object_unref(settings);

    GtkWidget* plug = gtk_plug_new(0);
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(helper.view));
    g_signal_connect(plug, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit(); }), nullptr);
    gtk_widget_show_all(plug);
    helper.plugWindow = gtk_plug_get_id(GTK_PLUG(plug));
    gdk_window_add_filter(nullptr, leaveWithThePlugWindow, nullptr);
    helper.gdkErrorHandler = XSetErrorHandler(leaveOnAnErrorOfThePlugWindow);

    g_unix_fd_add(helper.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readSocket, nullptr);
    if (home) webkit_web_view_load_uri(helper.view, kHomeUri);
    send({{"t", "ready"}, {"window", static_cast<uint64_t>(helper.plugWindow)}});

    gtk_main();
    return 0;
}
