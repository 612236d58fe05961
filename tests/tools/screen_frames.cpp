// Fast screenshots of one part of the screen, for the desktop tests: reads
// the rectangle from the root window (what the X server shows there, after
// any compositing) again and again, far faster than `import` can, and
// appends each picture to a file.
//
//   screen_frames X Y WIDTH HEIGHT INTERVAL_MS FILE
//
// FILE receives the frames one after the other, WIDTH × HEIGHT pixels of
// three bytes (red, green, blue) each, row by row. A new frame is read every
// INTERVAL_MS milliseconds (or as soon as the last read is done, when a read
// takes longer).
//
// It reports on standard output, one line each:
//   ready            the first frame is written
//   frame N T        frame N (from 0) was read T milliseconds after the first
// It ends when its standard input closes or on SIGTERM; frames written so
// far stay in FILE.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool parse_int(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// The colour of one channel of a pixel, from its mask in the image.
unsigned char channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) {
        ++shift;
    }
    const unsigned long max = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255UL / max);
}

}  // namespace

int main(int argc, char** argv) {
    long x = 0;
    long y = 0;
    long width = 0;
    long height = 0;
    long interval = 0;
    if (argc != 7 || !parse_int(argv[1], 0, 100000, x) || !parse_int(argv[2], 0, 100000, y) ||
        !parse_int(argv[3], 1, 10000, width) || !parse_int(argv[4], 1, 10000, height) ||
        !parse_int(argv[5], 0, 60000, interval)) {
        std::fprintf(stderr, "usage: screen_frames X Y WIDTH HEIGHT INTERVAL_MS FILE\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[6], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "screen_frames: cannot write %s\n", argv[6]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "screen_frames: cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point first = Clock::now();
    Clock::time_point next = first;
    for (long n = 0;; ++n) {
        const Clock::time_point taken = Clock::now();
        XImage* image = XGetImage(display, root, static_cast<int>(x), static_cast<int>(y),
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            std::fprintf(stderr, "screen_frames: the screen could not be read\n");
            return 1;
        }
        std::size_t i = 0;
        for (long row = 0; row < height; ++row) {
            for (long col = 0; col < width; ++col) {
                const unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
                rgb[i++] = channel(pixel, image->red_mask);
                rgb[i++] = channel(pixel, image->green_mask);
                rgb[i++] = channel(pixel, image->blue_mask);
            }
        }
        XDestroyImage(image);
        if (std::fwrite(rgb.data(), 1, rgb.size(), out) != rgb.size() || std::fflush(out) != 0) {
            std::fprintf(stderr, "screen_frames: cannot write %s\n", argv[6]);
            return 1;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken - first).count();
        if (n == 0) {
            std::printf("ready\n");
        }
        std::printf("frame %ld %lld\n", n, static_cast<long long>(ms));
        std::fflush(stdout);

        next += std::chrono::milliseconds(interval);
        const Clock::time_point now = Clock::now();
        if (next < now) {
            next = now;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, static_cast<int>(wait)) > 0) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    std::fclose(out);
    XCloseDisplay(display);
    return 0;
}
