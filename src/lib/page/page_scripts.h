#pragma once

#include <string>

// The scripts that every window puts into its pages, whatever web engine it
// drives: window.kestrone in every frame, and the interception of links that
// would open a new window. The relays that carry their messages are each
// engine's own.
namespace kestrone::page {

std::string page_interface_script();
std::string link_interception_script();

}  // namespace kestrone::page
