#include "page/page_text.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "access_policy/access_policy.h"

namespace kestrone::page {

using nlohmann::json;

std::string origin_of(std::string_view address) {
    const Result<access_policy::WebUrl> url = access_policy::parse_web_url(address);
    return url.ok() && !url.value().host.empty() ? url.value().origin() : std::string();
}

std::string host_of(std::string_view address) {
    Result<access_policy::WebUrl> url = access_policy::parse_web_url(address);
    return url.ok() ? url.value().host : std::string();
}

int retry_seconds(int failed_attempts) { return std::min(60, 5 << std::clamp(failed_attempts - 1, 0, 4)); }

std::string escape_html(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string script_string(std::string_view text) {
    std::string literal = json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
    for (std::size_t at = literal.find("</"); at != std::string::npos; at = literal.find("</", at))
        literal.replace(at, 2, "<\\/");
    return literal;
}

namespace {

std::string page_head(std::string_view product) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_html(product) +
           "</title><style>body{font:16px/1.5 sans-serif;max-width:40em;margin:4em auto;padding:0 "
           "1em;color:#222}code{word-break:break-all}button{font:inherit;padding:.4em 1.2em}</style></head>"
           "<body>";
}

}  // namespace

std::string offline_page_html(std::string_view product, std::string_view address, std::string_view reason,
                              int retry_after_seconds) {
    return page_head(product) + "<h1>The companion service cannot be reached</h1><p>" + escape_html(product) +
           " could not open <code>" + escape_html(address) + "</code>.</p><p>Reason: " + escape_html(reason) +
           ".</p><p><button id=\"retry\">Try again</button></p><p>The window tries again by itself when the "
           "network comes back, and every " +
           std::to_string(retry_after_seconds) +
           " seconds until then.</p><script>'use strict';const retry=()=>location.replace(" +
           script_string(address) +
           ");document.getElementById('retry').addEventListener('click',retry);"
           "addEventListener('online',retry);setTimeout(retry," +
           std::to_string(retry_after_seconds * 1000) + ");</script></body></html>";
}

std::string failed_page_html(std::string_view product, std::string_view address, std::string_view reason,
                             std::string_view companion_page) {
    return page_head(product) + "<h1>This page cannot be shown</h1><p>" + escape_html(product) +
           " could not open <code>" + escape_html(address) + "</code>.</p><p>Reason: " + escape_html(reason) +
           ".</p><p><a id=\"back\" href=\"" + escape_html(companion_page) +
           "\">Back to the companion page</a></p><script>document.getElementById('back').focus();</script>"
           "</body></html>";
}

std::string crashed_page_html(std::string_view product, std::string_view companion_page,
                              std::string_view reason) {
    return page_head(product) + "<h1>The companion page stopped</h1><p>The part of " + escape_html(product) +
           " that shows the companion page ended (" + escape_html(reason) +
           ") several times in a short while, so the window does not load it again by itself.</p><p>The log "
           "watch goes on, and the page gets every line it missed once it is back.</p><p><button "
           "id=\"reload\">Reload</button></p><script>'use strict';const "
           "reload=document.getElementById('reload');"
           "reload.addEventListener('click',()=>location.replace(" +
           script_string(companion_page) + "));reload.focus();</script></body></html>";
}

std::string error_page_html(std::string_view product, std::string_view companion_origin,
                            std::string_view address, std::string_view reason, int& failed_attempts) {
    if (origin_of(address) == origin_of(companion_origin))
        return offline_page_html(product, address, reason, retry_seconds(++failed_attempts));
    return failed_page_html(product, address, reason, std::string(companion_origin) + "/");
}

}  // namespace kestrone::page
