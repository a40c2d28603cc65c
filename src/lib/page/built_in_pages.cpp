#include "page/built_in_pages.h"

#include <brotli/decode.h>

#include <memory>

namespace kestrone::page {

const BuiltInPage* find_built_in_page(const std::vector<BuiltInPage>& pages, std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const BuiltInPage& page : pages) {
        if (page.path == path) return &page;
    }
    return nullptr;
}

Result<std::string> expand_built_in_page(const BuiltInPage& page) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return Result<std::string>::failure("out of memory");
    std::string html;
    const std::uint8_t* next_in = page.brotli.data();
    std::size_t available_in = page.brotli.size();
    for (;;) {
        std::uint8_t buffer[4096];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        html.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return Result<std::string>::success(std::move(html));
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            return Result<std::string>::failure("the built-in page " + page.path + " is not valid Brotli");
    }
}

}  // namespace kestrone::page
