// The baseline of the start-up benchmark: a window and a web view showing one
// address, and nothing else, so that what the program adds to WebKitGTK's own
// start can be told apart. It pins the bench page's throwaway certificate,
// which the page could not be loaded without.
//
//   minimal-webkit URL [--cert PEM] [--no-compositing]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal-webkit URL [--cert PEM] [--no-compositing]\n");
        return 2;
    }
    const char* url = argv[1];
    const char* cert_file = nullptr;
    bool compositing = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cert") == 0 && i + 1 < argc)
            cert_file = argv[++i];
        else if (std::strcmp(argv[i], "--no-compositing") == 0)
            compositing = false;
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    if (cert_file) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(cert_file, &error);
        if (!certificate) {
            std::fprintf(stderr, "minimal-webkit: %s\n", error->message);
            return 1;
        }
        GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, g_uri_get_host(uri));
        g_uri_unref(uri);
        g_object_unref(certificate);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (!compositing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
