// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include "page/page_text.h"
#include "shell/webview_shell_win.h"

// The page's messages: its requests and the relay's receipts, the frames that
// are refused the bridge, events posted to the page, and the operations that
// the page runs in the window. On the window's thread, as all of the window.
namespace kestrone::shell {

using bridge::CommandReply;
using nlohmann::json;

namespace {

// The largest message the relay sends: the arguments' text with each
// character escaped to two at most (a quote or a backslash), or the bytes in
// base64, and the request's id, mark and name.
constexpr std::size_t relay_message_limit = 2 * page::max_request_bytes + page::message_head_limit;

// The reply to a request that is refused from its head alone: `refusal`, or
// "not allowed" with its name when that is empty. Empty when the head shows
// no request to answer.
std::string unread_refusal(std::wstring_view message, const std::string& refusal) {
    // Only the start is made text: the rest is never looked at.
    const page::RelayMessageHead head = page::relay_message_head(
        narrow(message.substr(0, page::message_head_limit)), message.size() <= page::message_head_limit);
    if (!head.object || !head.kind.is_null()) return {};
    std::string text = refusal;
    if (text.empty())
        text = head.cmd ? access_policy::not_allowed_text(*head.cmd)
                        : std::string("the request is not one the bridge understands");
    return json{{"kestrone", "reply"},
                {"id", head.id},
                {"document", head.document},
                {"reply", page::reply_text(CommandReply::failure(text))}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void WebViewShell::receive_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // The address of the document that sent this very message, not the one
    // the window shows by now: a page being left is judged as what it is.
    com::TaskString source_text;
    com::TaskString message_text;
    if (FAILED(args->get_Source(source_text.put()))) return;
    // Anything but a string is not from our relay, and nothing runs for it.
    if (FAILED(args->TryGetWebMessageAsString(message_text.put()))) return;
    const std::string source = narrow(source_text.view());
    const access_policy::RequestSource request_source{context_.configuration.window.label, source};
    // Our offline page is no page of the service, whatever its address.
    const bool covered =
        !(source == document_.url() && document_.offline_page()) && context_.grant.covers(request_source);
    // Judged before it is read: content that the grant does not cover is
    // read no further than its request's name, and a message larger than any
    // request the relay sends is not read whole either.
    if (!covered || message_text.view().size() > relay_message_limit) {
        refuse_unread(source, message_text.view(),
                      covered ? std::string(page::request_too_large_text) : std::string());
        return;
    }
    Result<json> message = bridge::parse_request_json(narrow(message_text.view()));
    if (!message.ok() || !message.value().is_object()) return;
    const json& fields = message.value();
    const json kind = fields.value("kestrone", json());
    if (kind == "taken") {
        // The relay's answer for a piece: taken, or not. Only the document
        // that the piece went to answers for it, also once it is left; a
        // reload at the same address has a mark of its own.
        const auto piece = fields.find("piece");
        if (piece == fields.end() || !piece->is_number_unsigned()) return;
        const auto posted = pieces_posted_.find(piece->get<std::uint64_t>());
        if (posted == pieces_posted_.end() || fields.value("document", json()) != posted->second.relay_mark)
            return;
        page::PageEventQueue::PieceInFlight in_flight(std::move(posted->second.in_flight));
        pieces_posted_.erase(posted);
        in_flight.answer(fields.value("taken", json()) == true);
        return;
    }
    if (kind == "listening") {
        // The page has its handler for this listener now: events for it may
        // go. Ids are unique for the whole run, so only a listener of the
        // document shown now can be meant; the first one confirmed tells the
        // document's mark, and then only that mark speaks for it.
        const auto listener = fields.find("listener");
        const json mark = fields.value("document", json());
        if (listener == fields.end() || !listener->is_number_unsigned() || !mark.is_string() ||
            mark.get_ref<const std::string&>().empty() || (!relay_mark_.empty() && mark != relay_mark_))
            return;
        if (!document_.confirm_listener(listener->get<std::uint64_t>())) return;
        relay_mark_ = mark.get<std::string>();
        offer_watch_events();
        return;
    }
    const auto text_field = [&fields](const char* key) -> std::optional<std::string> {
        const auto found = fields.find(key);
        if (found == fields.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const json id = fields.value("id", json());
    const json token = fields.value("document", json());
    const std::optional<std::string> cmd = text_field("cmd");

    const std::string sender_origin = page::origin_of(source);
    std::function<void(CommandReply)> answer = [this, id, token, sender_origin](CommandReply reply) {
        // Only to the document that asked: once the window shows another
        // origin, the asker is gone and the answer is not the new page's.
        if (!web_view_ || sender_origin.empty() || page::origin_of(current_source()) != sender_origin) return;
        const std::string text =
            json{{"kestrone", "reply"}, {"id", id}, {"document", token}, {"reply", page::reply_text(reply)}}
                .dump(-1, ' ', false, json::error_handler_t::replace);
        web_view_->PostWebMessageAsJson(wide(text).c_str());
    };
    if (!cmd) {
        answer(CommandReply::failure("the request is not one the bridge understands"));
        return;
    }
    // Judged before the arguments are parsed.
    if (!bridge::may_send(*cmd, request_source, context_.grant)) {
        answer(CommandReply::failure(access_policy::not_allowed_text(*cmd)));
        return;
    }
    auto arguments = page::request_arguments(text_field("args"), text_field("bytes"));
    if (!arguments.ok()) {
        answer(CommandReply::failure(arguments.error()));
        return;
    }
    page::serve_window_request({*cmd, std::move(arguments.value())}, request_source, context_.grant, this,
                               events_, std::move(answer));
}

void WebViewShell::attach_frame(ICoreWebView2Frame* raw_frame) {
    AttachedFrame& attached = frames_.emplace_back();
    attached.frame = com::Ptr<ICoreWebView2Frame>::share(raw_frame);
    const com::Ptr<ICoreWebView2Frame> frame = attached.frame;
    auto& undo = attached.unsubscribe;
    EventRegistrationToken token{};
    const auto messages = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    if (messages) {
        auto handler = com::callback<ICoreWebView2FrameWebMessageReceivedEventHandler,
                                     IID_ICoreWebView2FrameWebMessageReceivedEventHandler>(
            [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                refuse_frame_message(sender, args);
                return S_OK;
            });
        if (SUCCEEDED(messages->add_WebMessageReceived(handler.get(), &token)))
            undo.push_back([messages, token]() { messages->remove_WebMessageReceived(token); });
    }
    if (const auto nested = frame.query<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
        auto handler = com::callback<ICoreWebView2FrameChildFrameCreatedEventHandler,
                                     IID_ICoreWebView2FrameChildFrameCreatedEventHandler>(
            [this](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
                com::Ptr<ICoreWebView2Frame> child;
                if (SUCCEEDED(args->get_Frame(child.put())) && child) attach_frame(child.get());
                return S_OK;
            });
        if (SUCCEEDED(nested->add_FrameCreated(handler.get(), &token)))
            undo.push_back([nested, token]() { nested->remove_FrameCreated(token); });
    }
    auto destroyed =
        com::callback<ICoreWebView2FrameDestroyedEventHandler, IID_ICoreWebView2FrameDestroyedEventHandler>(
            [this, raw_frame](ICoreWebView2Frame*, IUnknown*) {
                for (auto at = frames_.begin(); at != frames_.end(); ++at) {
                    if (at->frame.get() != raw_frame) continue;
                    // Undone after the loop: the undo list holds this handler.
                    AttachedFrame gone = std::move(*at);
                    frames_.erase(at);
                    for (const auto& undo_one : gone.unsubscribe) undo_one();
                    break;
                }
                return S_OK;
            });
    if (SUCCEEDED(frame->add_Destroyed(destroyed.get(), &token)))
        undo.push_back([frame, token]() { frame->remove_Destroyed(token); });
}

void WebViewShell::refuse_unread(const std::string& source, std::wstring_view message,
                                 const std::string& refusal) {
    const std::string reply = unread_refusal(message, refusal);
    // Only to the document that asked, as every answer.
    if (reply.empty() || !web_view_ || page::origin_of(source).empty() ||
        page::origin_of(current_source()) != page::origin_of(source))
        return;
    web_view_->PostWebMessageAsJson(wide(reply).c_str());
}

// A frame never gets the bridge: whatever it asks is refused at once, so no
// call of its waits for an answer, and from its head alone, so no frame makes
// the program read megabytes first.
void WebViewShell::refuse_frame_message(ICoreWebView2Frame* frame,
                                        ICoreWebView2WebMessageReceivedEventArgs* args) {
    const auto replies =
        com::Ptr<ICoreWebView2Frame>::share(frame).query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    com::TaskString message_text;
    if (!replies || FAILED(args->TryGetWebMessageAsString(message_text.put()))) return;
    const std::string reply = unread_refusal(message_text.view(), std::string());
    if (!reply.empty()) replies->PostWebMessageAsJson(wide(reply).c_str());
}

void WebViewShell::deliver_events(std::vector<page::QueuedEvent> piece,
                                  page::PageEventQueue::PieceInFlight in_flight) {
    if (!web_view_) return;
    // Only while the document shown is one the grant covers; a document that
    // was just replaced is judged by the address now shown.
    if (document_.url() != current_source() ||
        !document_.covered(context_.grant, context_.configuration.window.label))
        return;
    const std::string items = document_.delivery_items(piece);
    if (items.empty()) {
        // Nothing here that this document listens for: a taker has all it
        // wants of the piece (a new session, say, when it hears only lines).
        in_flight.answer(document_.takes_watch_events(context_.grant, context_.configuration.window.label));
        return;
    }
    piece.clear();
    // The relay answers whether it took the piece, with its document's
    // mark; one that its document left without answering was not taken
    // (new_document). The queue keeps the piece's watch events until then,
    // and never runs ahead of the page by more than its bound.
    const std::uint64_t number = ++last_piece_;
    const std::wstring message =
        wide("{\"kestrone\":\"events\",\"piece\":" + std::to_string(number) + ",\"items\":" + items + "}");
    if (message.empty() || FAILED(web_view_->PostWebMessageAsJson(message.c_str()))) return;
    pieces_posted_.emplace(number, PostedPiece{std::move(in_flight), relay_mark_, false, std::nullopt});
}

bool WebViewShell::run(std::string_view operation, const json& args,
                       const access_policy::RequestSource& source, std::function<void(CommandReply)>& reply) {
    const std::string_view label = context_.configuration.window.label;
    // WebView2 names the document that sent the request. A listen from one
    // that the window has left would sit in the document shown now, never
    // confirmed, and hold back its watch events: it is refused, as the calls
    // of a page being left are.
    if (operation == "plugin:event|listen" && source.page_url != document_.url()) {
        reply(CommandReply::failure(access_policy::not_allowed_text(operation)));
        return true;
    }
    if (document_.run_event_operation(operation, args, label, *events_, reply)) {
        offer_watch_events();
        return true;
    }
    if (operation == "plugin:opener|open") {
        const auto target = args.is_object() ? args.find("url") : args.end();
        if (target == args.end() || !target->is_string()) {
            reply(CommandReply::failure(opener_.refusal_text()));
            return true;
        }
        // Which program opens the target is the desktop's choice alone.
        if (args.contains("with") && !args["with"].is_null() && opener_.accepts(target->get<std::string>())) {
            reply(CommandReply::failure("a target is opened with the desktop's default program only"));
            return true;
        }
        open_target(target->get<std::string>(), reply);
        return true;
    }
    if (window_) {
        Win32WindowFacts window(window_, dpi_, web_view_bounds());
        if (page::answer_window_read(operation, args, label, window, reply)) return true;
    }
    // A build without developer tools does not have the operation at all.
    // WebView2 can only open its developer tools (or bring them forward);
    // the user closes them.
    if (operation == "plugin:webview|internal_toggle_devtools" && context_.developer_tools && web_view_) {
        web_view_->OpenDevToolsWindow();
        reply(CommandReply::success(nullptr));
        return true;
    }
    return portable_operations_.run(operation, args, source, reply);
}

void WebViewShell::new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Never a second window, and nothing opened outside either: any document
    // or frame can ask for a new window, with or without a click, again and
    // again. The covered page's own links that would open one go through the
    // link interception and the checked open instead, as on Linux. Handled
    // with no new window set, "the opened proxy is for a dummy window object,
    // but this window does not load and is immediately closed".
    args->put_Handled(TRUE);
}

// The desktop may answer a target with a dialog of its own (a scheme that no
// program takes), and WebView2 cannot have a modal loop inside one of its
// handlers, where every request to open comes from: the open waits for the
// message loop, and the page hears once it has run.
void WebViewShell::open_target(const std::string& target, std::function<void(CommandReply)>& reply) {
    const std::optional<std::string> to_open = opener_.target_to_open(target);
    if (!to_open) {
        reply(CommandReply::failure(opener_.refusal_text()));
        return;
    }
    std::wstring wide_target = wide(*to_open);
    if (wide_target.empty()) {
        reply(CommandReply::failure("the target is not UTF-8"));
        return;
    }
    opens_waiting_.push_back({std::move(wide_target), reply});
    if (!window_ || !::PostMessageW(window_, target_waiting, 0, 0)) {
        opens_waiting_.pop_back();
        reply(CommandReply::failure("the window is closing"));
    }
}

void WebViewShell::open_next_target() {
    if (opens_waiting_.empty()) return;
    // Off the list before the open: a dialog's own message loop may come
    // back here for the next one.
    WaitingOpen open = std::move(opens_waiting_.front());
    opens_waiting_.pop_front();
    Result<Done> opened = runtime_.open_outside(open.target);
    open.reply(opened.ok() ? CommandReply::success(nullptr) : CommandReply::failure(opened.error()));
}

}  // namespace kestrone::shell
