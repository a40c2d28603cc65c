// Build tool: turns a file into a C++ source that holds its bytes, so that the
// program carries its configuration, start page and icon inside itself.
//
//   kestrone-embed raw <symbol> <input> <output.cpp>
//   kestrone-embed brotli <symbol> <input> <output.cpp>
//   kestrone-embed rgba <symbol> <size> <input.png> <output.cpp>
//   kestrone-embed placeholder-rgba <symbol> <size> <output.cpp>
//
// The output defines kestrone::embedded::<symbol> (the bytes, followed by one
// NUL that is not counted) and <symbol>_size.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<Bytes> compress(const Bytes& input) {
    Bytes output(BrotliEncoderMaxCompressedSize(input.size()));
    std::size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, input.size(),
                               input.data(), &size, output.data()))
        return std::nullopt;
    output.resize(size);
    return output;
}

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

// Rows top to bottom, four bytes a pixel, no padding.
std::optional<Bytes> rgba_from_png(const std::string& path, int size) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!pixbuf) {
        std::cerr << "kestrone-embed: " << path << ": " << error->message << "\n";
        g_error_free(error);
        return std::nullopt;
    }
    GdkPixbuf* image = pixbuf.get();
    if (gdk_pixbuf_get_width(image) != size || gdk_pixbuf_get_height(image) != size ||
        gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_n_channels(image) < 3) {
        std::cerr << "kestrone-embed: " << path << " is not a " << size << "x" << size << " 8-bit image\n";
        return std::nullopt;
    }
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    Bytes rgba;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const guint8* pixel = pixels + y * stride + x * channels;
            rgba.insert(rgba.end(), pixel, pixel + 3);
            rgba.push_back(channels == 4 ? pixel[3] : 255);
        }
    }
    return rgba;
}

// Stands in until the icon set exists: a filled circle on transparency.
Bytes placeholder_rgba(int size) {
    Bytes rgba;
    const double centre = (size - 1) / 2.0;
    const double radius = size / 2.0 - 1;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool inside = (x - centre) * (x - centre) + (y - centre) * (y - centre) <= radius * radius;
            const std::uint8_t pixel[4] = {0x2a, 0x7f, 0xd4, static_cast<std::uint8_t>(inside ? 255 : 0)};
            rgba.insert(rgba.end(), pixel, pixel + 4);
        }
    }
    return rgba;
}

bool write_source(const std::string& path, const std::string& symbol, const std::string& origin,
                  const Bytes& bytes) {
    std::ostringstream out;
    out << "// Made by kestrone-embed from " << origin << "; do not edit.\n"
        << "#include <cstddef>\n\n"
        << "namespace kestrone::embedded {\n"
        << "extern const unsigned char " << symbol << "[];\n"
        << "extern const std::size_t " << symbol << "_size;\n"
        << "const unsigned char " << symbol << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out << (i % 16 == 0 ? "\n    " : " ") << int(bytes[i]) << ",";
    out << "\n    0};\n"
        << "const std::size_t " << symbol << "_size = " << bytes.size() << ";\n"
        << "}  // namespace kestrone::embedded\n";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << out.str();
    return static_cast<bool>(file);
}

int usage() {
    std::cerr << "usage: kestrone-embed raw|brotli <symbol> <input> <output.cpp>\n"
                 "       kestrone-embed rgba <symbol> <size> <input.png> <output.cpp>\n"
                 "       kestrone-embed placeholder-rgba <symbol> <size> <output.cpp>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) return usage();
    const std::string& mode = args[0];
    const std::string& symbol = args[1];
    std::optional<Bytes> bytes;
    std::string origin;
    if ((mode == "raw" || mode == "brotli") && args.size() == 4) {
        origin = args[2];
        bytes = read_file(origin);
        if (!bytes) std::cerr << "kestrone-embed: cannot read " << origin << "\n";
        if (bytes && mode == "brotli") bytes = compress(*bytes);
    } else if (mode == "rgba" && args.size() == 5) {
        origin = args[3];
        bytes = rgba_from_png(origin, std::stoi(args[2]));
    } else if (mode == "placeholder-rgba" && args.size() == 4) {
        origin = "a generated placeholder";
        bytes = placeholder_rgba(std::stoi(args[2]));
    } else {
        return usage();
    }
    if (!bytes) return 1;
    if (!write_source(args.back(), symbol, origin, *bytes)) {
        std::cerr << "kestrone-embed: cannot write " << args.back() << "\n";
        return 1;
    }
    return 0;
}
