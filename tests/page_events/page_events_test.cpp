#include "page/page_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The window's event queue: this thread is the window's and runs its loop,
// which drains the queue whenever the queue wakes it; a thread of the test's
// own plays the log tail worker, and a page that is slow, or takes nothing at
// all, is played by holding on to the pieces in flight.
namespace kestrone::page {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t line_text = 256 * 1024;

std::size_t size_of(const std::string& name, const json& payload) {
    return name.size() + payload.dump().size();
}

json numbered_lines(int number) {
    return json::array({std::to_string(number) + ":" + std::string(line_text, 'x')});
}

int number_of(const QueuedEvent& event) {
    const std::string line = json::parse(event.payload_json)[0].get<std::string>();
    return std::stoi(line.substr(0, line.find(':')));
}

struct Page {
    std::vector<QueuedEvent> received;
    std::deque<std::pair<std::size_t, PageEventQueue::PieceInFlight>> unanswered;
    std::vector<std::size_t> piece_sizes;
    std::vector<std::size_t> events_per_piece;
    std::vector<std::chrono::steady_clock::time_point> delivered_at;
    std::atomic<std::size_t> taken_bytes{0};

    PageEventQueue::Deliver deliver() {
        return [this](std::vector<QueuedEvent> piece, PageEventQueue::PieceInFlight in_flight) {
            std::size_t bytes = 0;
            for (QueuedEvent& event : piece) {
                bytes += event.name.size() + event.payload_json.size();
                received.push_back(std::move(event));
            }
            piece_sizes.push_back(bytes);
            events_per_piece.push_back(piece.size());
            delivered_at.push_back(std::chrono::steady_clock::now());
            unanswered.emplace_back(bytes, std::move(in_flight));
        };
    }

    // The page has run its oldest piece.
    void take_one() {
        if (unanswered.empty()) return;
        taken_bytes += unanswered.front().first;
        unanswered.front().second.answer(true);
        unanswered.pop_front();
    }

    // Its oldest piece came back: the document went, or its relay had no
    // listener for it.
    void refuse_one() {
        if (unanswered.empty()) return;
        unanswered.pop_front();
    }
};

// The window's loop: its only work is the queue's, whenever the queue wakes it.
struct Window {
    std::shared_ptr<PageEventQueue> queue = std::make_shared<PageEventQueue>();
    std::atomic<int> wakes{0};
    std::atomic<bool> woken{false};
    // When the queue asked to be drained again: watch events wait for their turn.
    std::optional<std::chrono::steady_clock::time_point> due;
    std::atomic<int> timers{0};

    explicit Window(Page& page) {
        queue->connect(
            [this] {
                ++wakes;
                woken = true;
            },
            [this](std::chrono::milliseconds after) {
                ++timers;
                due = std::chrono::steady_clock::now() + after;
            },
            page.deliver());
    }
    // Wakes nothing that is gone.
    ~Window() { queue->close(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void turn() {
        const bool timer = due && std::chrono::steady_clock::now() >= *due;
        if (timer) due.reset();
        if (woken.exchange(false) || timer) queue->drain();
    }

    // Runs the loop until `done`, failing after a generous while: a queue
    // that never hands over would otherwise hang the test.
    template <typename Done>
    void run_until(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the loop never got there";
            turn();
            std::this_thread::sleep_for(100us);
        }
    }
};

// The worker's side: how many emissions have begun and how many returned.
struct Worker {
    std::atomic<int> begun{0};
    std::atomic<int> returned{0};
    std::future<void> done;

    void start(std::shared_ptr<PageEventQueue> queue, int events) {
        done = std::async(std::launch::async, [this, queue, events] {
            for (int number = 0; number < events; ++number) {
                ++begun;
                queue->emit("swtor-log-lines", numbered_lines(number));
                ++returned;
            }
        });
    }

    // Blocked: an emission has begun and not returned for a while.
    bool waits_in_emit() {
        const int seen = returned;
        if (begun != seen + 1) return false;
        std::this_thread::sleep_for(200ms);
        return returned == seen && begun == seen + 1;
    }
};

TEST(PageEventQueue, OneWakeServesABurstAndEachThreadKeepsItsOrder) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    const auto emitter = [&queue](const char* name) {
        return std::async(std::launch::async, [&queue, name] {
            for (int number = 0; number < 100; ++number) queue->emit(name, number);
        });
    };
    auto first = emitter("a");
    auto second = emitter("b");
    first.get();
    second.get();
    EXPECT_EQ(window.wakes, 1);
    window.run_until([&] { return page.received.size() == 200; });
    EXPECT_EQ(page.piece_sizes.size(), 1u);
    int next_a = 0, next_b = 0;
    for (const QueuedEvent& event : page.received)
        EXPECT_EQ(event.payload_json, std::to_string(event.name == "a" ? next_a++ : next_b++));

    queue->emit("a", 100);
    EXPECT_EQ(window.wakes, 2);
    queue->close();
    queue->emit("a", 101);
    EXPECT_EQ(window.wakes, 2);
    window.turn();
    EXPECT_EQ(page.received.size(), 200u);
}

TEST(PageEventQueue, EmittersWaitForASlowPageAndEveryEventArrivesInOrderInBoundedPieces) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    constexpr int events = 48;  // 12 MiB of lines, three times the bound
    std::atomic<int> returned{0};
    std::atomic<std::size_t> most_held{0};
    auto worker = std::async(std::launch::async, [&] {
        std::size_t emitted = 0;
        for (int number = 0; number < events; ++number) {
            const json payload = numbered_lines(number);
            emitted += size_of("swtor-log-lines", payload);
            queue->emit("swtor-log-lines", payload);
            ++returned;
            // What the program holds for the page once the emission returns.
            const std::size_t held = emitted - page.taken_bytes;
            if (held > most_held) most_held = held;
        }
    });
    // A page that takes nothing yet: the worker comes to wait.
    window.run_until([&] {
        const int seen = returned;
        std::this_thread::sleep_for(200ms);
        return returned == seen && seen < events && page.unanswered.size() == 2;
    });
    // Then a page slower than the log is read.
    window.run_until([&] {
        std::this_thread::sleep_for(5ms);
        page.take_one();
        return page.received.size() == events && page.unanswered.empty();
    });
    worker.get();

    for (int number = 0; number < events; ++number) ASSERT_EQ(number_of(page.received[number]), number);
    EXPECT_LE(most_held, PageEventQueue::held_bytes_bound);
    for (std::size_t i = 0; i < page.piece_sizes.size(); ++i)
        EXPECT_TRUE(page.piece_sizes[i] <= PageEventQueue::piece_bytes || page.events_per_piece[i] == 1)
            << "piece " << i << " of " << page.piece_sizes[i] << " bytes";
    queue->close();
}

TEST(PageEventQueue, ClosingTheWindowLetsAWaitingEmitterGoAndDropsWhatFollows) {
    Page page;  // takes nothing
    Window window(page);
    const auto& queue = window.queue;
    Worker worker;
    worker.start(queue, 64);
    window.run_until([&] { return worker.waits_in_emit(); });
    const std::size_t received = page.received.size();

    queue->close();
    ASSERT_EQ(worker.done.wait_for(10s), std::future_status::ready) << "the emitter still waits";
    window.run_until([] { return true; });
    EXPECT_EQ(page.received.size(), received);
}

TEST(PageEventQueue, NoEmitterWaitsWhileACommandRuns) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    Worker worker;
    worker.start(queue, 40);
    window.run_until([&] { return worker.waits_in_emit(); });
    {
        // A stop waits for the emission in progress, as the stop flag does.
        const PageEventQueue::CommandInProgress command(queue);
        ASSERT_EQ(worker.done.wait_for(10s), std::future_status::ready) << "the emitter still waits";
    }
    // Nothing was lost meanwhile, and the page still gets it all, in order.
    window.run_until([&] {
        page.take_one();
        return page.received.size() == 40;
    });
    for (int number = 0; number < 40; ++number) ASSERT_EQ(number_of(page.received[number]), number);

    // With the command over, the bound holds again.
    Worker next;
    next.start(queue, 40);
    window.run_until([&] { return next.waits_in_emit(); });
    queue->close();
    ASSERT_EQ(next.done.wait_for(10s), std::future_status::ready);
}

// Watch events with receipts that note, in order, which events a page took.
struct Receipts {
    std::vector<int> taken;
    events::Receipt for_event(int number) {
        return [this, number] { taken.push_back(number); };
    }
};

std::vector<int> numbers_of(const std::vector<QueuedEvent>& events, std::size_t from = 0) {
    std::vector<int> numbers;
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].name == "swtor-log-lines") numbers.push_back(number_of(events[i]));
    return numbers;
}

TEST(PageEventQueue, WatchEventsWaitForADocumentThatTakesThemAndComeBackWhenNotTaken) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    Receipts receipts;
    for (int number = 0; number < 6; ++number)
        queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {}, receipts.for_event(number));
    queue->emit("page-event", 1);
    // No document takes them yet: the page's own event goes past them.
    window.run_until([&] { return page.received.size() == 1; });
    EXPECT_EQ(page.received[0].name, "page-event");
    page.take_one();

    queue->set_taker(1, true);
    window.run_until([&] { return page.unanswered.size() == 2; });
    EXPECT_EQ(numbers_of(page.received), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The first piece taken, the second not (the document went meanwhile):
    // only the first's receipts, and nothing goes out again until a
    // document says it takes.
    page.take_one();
    page.refuse_one();
    EXPECT_EQ(receipts.taken, (std::vector<int>{0, 1, 2}));
    window.run_until([] { return true; });
    EXPECT_TRUE(page.unanswered.empty());

    // The next document that listens gets them, in order, once.
    const std::size_t before = page.received.size();
    queue->set_taker(2, true);
    window.run_until([&] { return !page.unanswered.empty(); });
    page.take_one();
    EXPECT_EQ(numbers_of(page.received, before), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(receipts.taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(PageEventQueue, ReceiptsKeepTheOrderOfTheirEventsWhateverOrderTheAnswersComeIn) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    Receipts receipts;
    queue->set_taker(1, true);
    for (int number = 0; number < 6; ++number)
        queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {}, receipts.for_event(number));
    window.run_until([&] { return page.unanswered.size() == 2; });
    page.unanswered.back().second.answer(true);
    EXPECT_TRUE(receipts.taken.empty());
    page.unanswered.front().second.answer(true);
    EXPECT_EQ(receipts.taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Two pieces to one document, answered in every order the shells answer
// in: one at a time with the loop turning between (each evaluation's callback
// on Linux), both at once (a document that goes), first or second first.
struct Answer {
    std::size_t piece;  // 0: events 0 to 2, 1: events 3 to 5
    bool taken;
};
struct AnswerOrder {
    const char* name;
    std::vector<std::vector<Answer>> turns;  // the loop turns between these
    std::vector<int> receipts_then;          // once the first document has answered both
    std::vector<int> next_document_gets;
};

TEST(PageEventQueue, EventsComeBackInTheOrderTheyWereSentAndReceiptsOnlyOverWhatWasTaken) {
    const std::vector<AnswerOrder> orders = {
        {"both refused, one at a time", {{{0, false}}, {{1, false}}}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"both refused, one at a time, second first",
         {{{1, false}}, {{0, false}}},
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"both refused together", {{{0, false}, {1, false}}}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"both refused together, second first", {{{1, false}, {0, false}}}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"first refused, second taken", {{{0, false}}, {{1, true}}}, {}, {0, 1, 2, 6, 7, 8}},
        {"first refused, second taken first", {{{1, true}}, {{0, false}}}, {}, {0, 1, 2, 6, 7, 8}},
        {"first taken, second refused", {{{0, true}}, {{1, false}}}, {0, 1, 2}, {3, 4, 5, 6, 7, 8}},
        {"first taken, second refused first", {{{1, false}}, {{0, true}}}, {0, 1, 2}, {3, 4, 5, 6, 7, 8}},
        {"both taken, second first", {{{1, true}}, {{0, true}}}, {0, 1, 2, 3, 4, 5}, {6, 7, 8}},
    };
    for (const AnswerOrder& order : orders) {
        SCOPED_TRACE(order.name);
        Page page;
        Window window(page);
        const auto& queue = window.queue;
        Receipts receipts;
        queue->set_taker(1, true);
        for (int number = 0; number < 8; ++number)
            queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {},
                                    receipts.for_event(number));
        window.run_until([&] { return page.unanswered.size() == 2; });
        ASSERT_EQ(numbers_of(page.received), (std::vector<int>{0, 1, 2, 3, 4, 5}));

        std::vector<PageEventQueue::PieceInFlight> pieces;
        for (auto& [bytes, in_flight] : page.unanswered) pieces.push_back(std::move(in_flight));
        page.unanswered.clear();
        for (std::size_t turn = 0; turn < order.turns.size(); ++turn) {
            for (const Answer& answer : order.turns[turn]) pieces[answer.piece].answer(answer.taken);
            window.run_until([] { return true; });
            // The worker reads on meanwhile.
            if (turn == 0)
                queue->emit_watch_event("swtor-log-lines", numbered_lines(8), {}, receipts.for_event(8));
        }
        EXPECT_EQ(receipts.taken, order.receipts_then);

        const std::size_t before = page.received.size();
        queue->set_taker(2, true);
        window.run_until([&] {
            page.take_one();
            return numbers_of(page.received, before).size() >= order.next_document_gets.size() &&
                   page.unanswered.empty();
        });
        EXPECT_EQ(numbers_of(page.received, before), order.next_document_gets);
        EXPECT_EQ(receipts.taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

// A stop, or the window's end, while a later piece's receipts wait for an
// earlier one that came back: the position stays before what no page took,
// so a restart sends the later lines again rather than lose the earlier.
TEST(PageEventQueue, ReceiptsWaitingBehindARefusedPieceNeverRunOnceTheWatchStopsOrTheWindowCloses) {
    enum class End { stop_asked_while_on_their_way, stop_asked_once_answered, window_closed };
    for (const End end :
         {End::stop_asked_while_on_their_way, End::stop_asked_once_answered, End::window_closed}) {
        SCOPED_TRACE(static_cast<int>(end));
        Page page;
        Window window(page);
        const auto& queue = window.queue;
        Receipts receipts;
        queue->set_taker(1, true);
        for (int number = 0; number < 6; ++number)
            queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {},
                                    receipts.for_event(number));
        window.run_until([&] { return page.unanswered.size() == 2; });
        bool stopped = false;
        const auto stop = [&] {
            queue->when_settled([&] {
                queue->drop_watch_events();
                stopped = true;
            });
        };
        if (end == End::stop_asked_while_on_their_way) stop();
        page.refuse_one();
        window.run_until([] { return true; });
        page.take_one();
        window.run_until([] { return true; });
        EXPECT_TRUE(receipts.taken.empty());

        if (end == End::window_closed) {
            queue->close();
            queue->set_taker(2, true);
            window.run_until([] { return true; });
            EXPECT_TRUE(receipts.taken.empty());
            continue;
        }
        if (end == End::stop_asked_once_answered) stop();
        EXPECT_TRUE(stopped);
        // The next watch's events, and its receipts, are its own.
        queue->set_taker(2, true);
        queue->emit_watch_event("swtor-log-lines", numbered_lines(100), {}, receipts.for_event(100));
        window.run_until([&] {
            page.take_one();
            return !page.received.empty() && numbers_of(page.received).back() == 100;
        });
        EXPECT_EQ(numbers_of(page.received), (std::vector<int>{0, 1, 2, 3, 4, 5, 100}));
        EXPECT_EQ(receipts.taken, (std::vector<int>{100}));
    }
}

TEST(PageEventQueue, NoWatchEventGoesToANewDocumentWhileAPieceToTheOldOneIsUnanswered) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    Receipts receipts;
    queue->set_taker(1, true);
    queue->emit_watch_event("swtor-log-lines", numbered_lines(0), {}, receipts.for_event(0));
    window.run_until([&] { return page.unanswered.size() == 1; });
    queue->set_taker(2, true);
    queue->emit_watch_event("swtor-log-lines", numbered_lines(1), {}, receipts.for_event(1));
    window.run_until([] { return true; });
    EXPECT_EQ(page.received.size(), 1u);
    // The old document's answer: it went first. Then both go to the new one.
    page.refuse_one();
    window.run_until([&] { return !page.unanswered.empty(); });
    page.take_one();
    EXPECT_EQ(numbers_of(page.received, 1), (std::vector<int>{0, 1}));
    EXPECT_EQ(receipts.taken, (std::vector<int>{0, 1}));
}

TEST(PageEventQueue, ASettledCallbackWaitsForWatchEventsInFlightAndHoldsTheRest) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    Receipts receipts;
    queue->set_taker(1, true);
    queue->emit_watch_event("swtor-log-lines", numbered_lines(0), {}, receipts.for_event(0));
    window.run_until([&] { return page.unanswered.size() == 1; });
    std::vector<std::string> order;
    queue->when_settled([&] {
        // The stop: the watch's events not handed on yet are forgotten.
        order.push_back("stop, having " + std::to_string(receipts.taken.size()));
        queue->drop_watch_events();
    });
    queue->when_settled([&] { order.push_back("start"); });
    queue->emit_watch_event("swtor-log-lines", numbered_lines(1), {}, receipts.for_event(1));
    window.run_until([] { return true; });
    EXPECT_EQ(page.received.size(), 1u) << "a watch event went out while a stop waited";
    EXPECT_TRUE(order.empty());
    page.take_one();
    EXPECT_EQ(order, (std::vector<std::string>{"stop, having 1", "start"}));
    window.run_until([] { return true; });
    EXPECT_EQ(page.received.size(), 1u);
    EXPECT_EQ(receipts.taken, (std::vector<int>{0}));
    // Nothing in flight: at once.
    queue->when_settled([&] { order.push_back("at once"); });
    EXPECT_EQ(order.back(), "at once");
}

TEST(PageEventQueue, WhileNoDocumentTakesWatchEventsTheEmitterWaitsAtTheBoundAndLosesNothing) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    constexpr int events = 48;  // three times the bound
    std::atomic<int> returned{0};
    auto worker = std::async(std::launch::async, [&] {
        for (int number = 0; number < events; ++number) {
            queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {}, nullptr);
            ++returned;
        }
    });
    window.run_until([&] {
        const int seen = returned;
        std::this_thread::sleep_for(200ms);
        return returned == seen && seen < events;
    });
    EXPECT_TRUE(page.received.empty());
    EXPECT_LE(static_cast<std::size_t>(returned) * size_of("swtor-log-lines", numbered_lines(0)),
              PageEventQueue::held_bytes_bound);
    queue->set_taker(1, true);
    window.run_until([&] {
        page.take_one();
        return page.received.size() == events;
    });
    worker.get();
    std::vector<int> expected(events);
    for (int number = 0; number < events; ++number) expected[number] = number;
    EXPECT_EQ(numbers_of(page.received), expected);
}

// A page that does not listen while the game writes a line at a time: each
// held event is small beside its record and receipt, and the bound must
// count those too, or the text alone would hold many times the memory it says.
TEST(PageEventQueue, TheBoundCountsWhatHoldingAnEventCostsBesideItsText) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    const json line = json::array({std::string(150, 'x')});
    const std::size_t text = size_of("swtor-log-lines", line);
    const int events =
        static_cast<int>(PageEventQueue::held_bytes_bound / text);  // all the text alone allows
    std::atomic<int> returned{0};
    auto worker = std::async(std::launch::async, [&] {
        for (int number = 0; number < events; ++number) {
            queue->emit_watch_event("swtor-log-lines", line, {}, [] {});
            ++returned;
        }
    });
    window.run_until([&] {
        const int seen = returned;
        std::this_thread::sleep_for(200ms);
        return returned == seen;
    });
    const auto held = static_cast<std::size_t>(returned);
    EXPECT_LT(held, static_cast<std::size_t>(events)) << "the emitter never waited";
    EXPECT_LE(held * (text + PageEventQueue::held_event_allowance),
              PageEventQueue::held_bytes_bound + text + PageEventQueue::held_event_allowance);
    queue->close();
    worker.get();
}

TEST(PageEventQueue, TheWindowsOwnThreadNeverWaits) {
    Page page;  // takes nothing
    Window window(page);
    const auto& queue = window.queue;
    // Five times the bound: waiting here would wait for this very thread.
    for (int number = 0; number < 80; ++number) queue->emit("page-event", numbered_lines(number));
    window.run_until([&] {
        return page.unanswered.size() == static_cast<std::size_t>(PageEventQueue::pieces_in_flight_bound);
    });
    queue->close();
}

TEST(PageEventQueue, ThePagesOwnEventsHaveABoundOfTheirOwn) {
    Page page;  // a listener that takes its time
    Window window(page);
    const auto& queue = window.queue;
    const json payload = std::string(1 << 20, 'x');
    const std::size_t each = size_of("companion-big", payload);
    // The window's thread refuses what would pass the bound, and never waits.
    std::vector<bool> queued;
    for (int emit = 0; emit < 8; ++emit) {
        queued.push_back(queue->emit_page_event("companion-big", payload));
        window.turn();
    }
    const std::size_t fit = PageEventQueue::page_events_bound / each;
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], i < fit) << i;

    // Neither kind holds up the other: with the page's at their bound, the
    // worker's lines go on up to the watch's bound, on its own thread...
    Receipts receipts;
    queue->set_taker(1, true);
    auto worker = std::async(std::launch::async, [&] {
        for (int number = 0; number < 15; ++number)
            queue->emit_watch_event("swtor-log-lines", numbered_lines(number), {},
                                    receipts.for_event(number));
    });
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready) << "the page's events held up the worker";
    // ...and with the watch's held too, the page's room is its own: a small
    // event still fits beside its three, a big one once its listener has run
    // what it had.
    EXPECT_TRUE(queue->emit_page_event("companion-small", 1));
    EXPECT_FALSE(queue->emit_page_event("companion-big", payload));
    page.take_one();
    page.take_one();
    window.run_until([&] { return page.unanswered.size() == 2; });
    EXPECT_TRUE(queue->emit_page_event("companion-big", payload));
    // A single event above the bound never fits.
    window.run_until([&] {
        page.take_one();
        return page.unanswered.empty() && receipts.taken.size() == 15;
    });
    EXPECT_FALSE(
        queue->emit_page_event("companion-huge", std::string(PageEventQueue::page_events_bound, 'x')));
    EXPECT_TRUE(queue->emit_page_event("companion-big", payload));
}

// A log written a line at a time, to a page that keeps up: the lines that
// wait between two pieces reach the page as one event of their log, with
// the last line's place, and only its receipt runs, standing for all of
// them; pieces of watch events go at most once an interval, while the
// page's own events never wait for it.
TEST(PageEventQueue, LinesWrittenOneAtATimeGoAsOneEventAnIntervalWithTheLastPlace) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    queue->set_taker(1, true);
    Receipts receipts;
    constexpr int lines = 300;
    auto worker = std::async(std::launch::async, [&] {
        for (int number = 0; number < lines; ++number) {
            const std::string log = number < 200 ? "combat_a.txt" : "combat_b.txt";
            if (number == 200) queue->emit_watch_event("swtor-new-session", log, {"start of b", ""}, nullptr);
            queue->emit_watch_event("swtor-log-lines", json::array({std::to_string(number)}),
                                    {"after " + std::to_string(number), log}, receipts.for_event(number));
            std::this_thread::sleep_for(1ms);
        }
    });
    window.run_until([&] {
        while (!page.unanswered.empty()) page.take_one();
        return worker.wait_for(0s) == std::future_status::ready && receipts.taken.size() > 0 &&
               receipts.taken.back() == lines - 1;
    });
    std::vector<std::string> heard;
    std::vector<std::string> places;
    for (const QueuedEvent& event : page.received) {
        if (event.name == "swtor-new-session") heard.push_back("session");
        if (event.name != "swtor-log-lines") continue;
        for (const auto& line : json::parse(event.payload_json)) heard.push_back(line.get<std::string>());
        places.push_back(event.place_json);
        const json place = json::parse(event.place_json);
        const std::string last = json::parse(event.payload_json).back();
        EXPECT_EQ(place["position"], "after " + last) << "an event carries its last line's place";
        EXPECT_EQ(place["log"], std::stoi(last) < 200 ? "combat_a.txt" : "combat_b.txt");
    }
    std::vector<std::string> expected;
    for (int number = 0; number < lines; ++number) {
        if (number == 200) expected.push_back("session");
        expected.push_back(std::to_string(number));
    }
    EXPECT_EQ(heard, expected);
    // Lines that waited together went as one event: no piece holds two lines
    // events of one log in a row.
    std::size_t first = 0;
    for (const std::size_t count : page.events_per_piece) {
        for (std::size_t i = first + 1; i < first + count; ++i)
            EXPECT_FALSE(page.received[i].name == "swtor-log-lines" &&
                         page.received[i - 1].name == "swtor-log-lines" &&
                         json::parse(page.received[i].place_json)["log"] ==
                             json::parse(page.received[i - 1].place_json)["log"])
                << "events " << i - 1 << " and " << i << " were not merged";
        first += count;
    }
    EXPECT_EQ(receipts.taken.size(), places.size()) << "one receipt for each event the page heard";
    EXPECT_TRUE(std::is_sorted(receipts.taken.begin(), receipts.taken.end()));
    for (std::size_t i = 1; i < page.events_per_piece.size(); ++i) {
        // Never sooner than the interval, which runs from when the page had
        // the piece before; how much later depends on the machine.
        const auto apart = page.delivered_at[i] - page.delivered_at[i - 1];
        EXPECT_GE(apart, PageEventQueue::delivery_interval) << "pieces " << i - 1 << " and " << i;
    }

    // The page's own event wakes the window at once, watch events waiting or not.
    queue->emit_watch_event("swtor-log-lines", json::array({"waits"}), {"after waits", "combat_b.txt"},
                            nullptr);
    window.turn();
    ASSERT_FALSE(window.woken);
    queue->emit("page-event", 1);
    EXPECT_TRUE(window.woken);
}

// A catch-up does not wait for the cadence: whole pieces go as fast as the
// page takes them, and lines of one log are merged only up to an event's
// usual size.
TEST(PageEventQueue, ABacklogGoesInWholePiecesAsFastAsThePageTakesThem) {
    Page page;
    Window window(page);
    const auto& queue = window.queue;
    queue->set_taker(1, true);
    const std::string line(60 * 1024, 'x');
    for (int number = 0; number < 64; ++number)
        queue->emit_watch_event("swtor-log-lines", json::array({line}), {"p", "combat_a.txt"}, nullptr);
    window.run_until([&] {
        page.take_one();
        return page.received.size() >= 16 && page.unanswered.empty() && page.piece_sizes.size() >= 4;
    });
    EXPECT_LE(window.timers, 1) << "only the backlog's last piece, not a whole one, waits for its turn";
    // All were waiting before the first piece: four at a time keep within 256 KiB of lines.
    EXPECT_EQ(page.received.size(), 16u);
    for (const QueuedEvent& event : page.received)
        EXPECT_EQ(json::parse(event.payload_json).size(), 4u) << "merged within 256 KiB of lines";
    for (const std::size_t bytes : page.piece_sizes) EXPECT_GT(bytes, PageEventQueue::piece_bytes / 2);
}
}  // namespace
}  // namespace kestrone::page
