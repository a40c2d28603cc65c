// Watches one pixel of the X screen and prints the monotonic time (seconds,
// the clock that Python's time.monotonic() reads) at which it first shows
// the given colour: when a page is really on screen, not when an engine says
// it is.
//
//   screen-probe X Y RRGGBB TIMEOUT_SECONDS
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: screen-probe X Y RRGGBB TIMEOUT_SECONDS\n");
        return 2;
    }
    int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    unsigned long wanted = std::strtoul(argv[3], nullptr, 16);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[4]));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "screen-probe: no display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::chrono::steady_clock::now() < deadline) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        auto seen = std::chrono::steady_clock::now();
        if (image) {
            unsigned long pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            // Within a step or two per channel: the screen is 24-bit, the page's colour exact.
            auto near = [&](int shift) {
                long a = static_cast<long>((pixel >> shift) & 0xff),
                     b = static_cast<long>((wanted >> shift) & 0xff);
                return std::labs(a - b) <= 2;
            };
            if (near(16) && near(8) && near(0)) {
                std::printf("%.6f\n", std::chrono::duration<double>(seen.time_since_epoch()).count());
                XCloseDisplay(display);
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(display);
    std::printf("timeout\n");
    return 3;
}
