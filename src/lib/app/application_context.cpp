#include "app/application_context.h"

#include <cstddef>
#include <string_view>

#include "access_policy/companion_origin.h"
#include "app/build_settings.h"
#include "configuration/configuration.h"
#include "page/page_scripts.h"

namespace kestrone::embedded {
extern const unsigned char application_configuration[];
extern const std::size_t application_configuration_size;
extern const unsigned char start_page_brotli[];
extern const std::size_t start_page_brotli_size;
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
}  // namespace kestrone::embedded

namespace kestrone::app {

namespace {
constexpr int window_icon_size = 32;
}

Result<shell::ApplicationContext> build_application_context() {
    using Failure = Result<shell::ApplicationContext>;
    Result<configuration::Configuration> configuration = configuration::parse_configuration(
        std::string_view(reinterpret_cast<const char*>(embedded::application_configuration),
                         embedded::application_configuration_size));
    if (!configuration.ok()) return Failure::failure("kestrone.conf, " + configuration.error());

    std::vector<page::BuiltInPage> pages{
        {"/index.html",
         {embedded::start_page_brotli, embedded::start_page_brotli + embedded::start_page_brotli_size}}};
    if (configuration.value().window.start_page != "index.html")
        return Failure::failure("the start page " + configuration.value().window.start_page +
                                " is not in the built-in page table");

    if (embedded::window_icon_rgba_size != std::size_t{window_icon_size} * window_icon_size * 4)
        return Failure::failure("the window icon is not 32 by 32 RGBA pixels");
    shell::WindowIcon icon{
        window_icon_size,
        {embedded::window_icon_rgba, embedded::window_icon_rgba + embedded::window_icon_rgba_size}};

    Result<access_policy::Grant> grant = access_policy::Grant::built_in();
    if (!grant.ok()) return Failure::failure(grant.error());

    return Result<shell::ApplicationContext>::success(shell::ApplicationContext{
        std::move(configuration.value()),
        std::move(pages),
        std::move(icon),
        page::page_interface_script(),
        page::link_interception_script(),
        std::move(grant.value()),
        std::string(access_policy::companion_origin),
        std::string(build_settings::development_certificate),
        build_settings::developer_tools,
    });
}

}  // namespace kestrone::app
