#pragma once

#include <string>
#include <string_view>

// The texts that every window shell makes for its pages, whatever web engine
// it drives: the origin of an address, our own pages for an address that
// cannot be shown, and the escaping they need. Any thread.
namespace kestrone::page {

// The origin of a page's address, judged by the parser that the grant uses,
// so that the window and the grant never disagree about an address; empty
// when the address has none that a page of ours can have.
std::string origin_of(std::string_view address);
// The host of an address; empty when it has none.
std::string host_of(std::string_view address);

// The start of a back-off: the seconds until the offline page tries again
// after this many failed attempts in a row, 5 doubling to 60.
int retry_seconds(int failed_attempts);

// Our page for the companion service when it cannot be reached: where, why,
// and "Try again", by hand, when the network comes back, and by itself after
// retry_seconds.
std::string offline_page_html(std::string_view product_name, std::string_view address,
                              std::string_view reason, int retry_after_seconds);
// Any other address that fails was the page's choice, not a service the
// window waits for: it is named with the reason, nothing tries it again, and
// the way back to the companion page has the keyboard's focus.
std::string failed_page_html(std::string_view product_name, std::string_view address, std::string_view reason,
                             std::string_view companion_page);

// Our page once the web process has died too often in a short while: why,
// and "Reload", which loads `companion_page` again.
std::string crashed_page_html(std::string_view product_name, std::string_view companion_page,
                              std::string_view reason);

// The page to show in place of the engine's when `address` fails to load:
// the offline page for the companion service at `companion_origin`, which
// counts the attempt in `failed_attempts` (the shell sets it back to 0 once
// a page of the service loads), else the failed-address page.
std::string error_page_html(std::string_view product_name, std::string_view companion_origin,
                            std::string_view address, std::string_view reason, int& failed_attempts);

std::string escape_html(std::string_view text);
// A JavaScript string literal that is safe inside an HTML script element.
std::string script_string(std::string_view text);

}  // namespace kestrone::page
