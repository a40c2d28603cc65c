#include "simulated_game.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

namespace kestrone::simulated_game {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds day = std::chrono::hours(24);
constexpr milliseconds tick_length{100};

}  // namespace

std::string log_file_name(const std::tm& local, long long microseconds) {
    char name[128];
    std::snprintf(name, sizeof name, "combat_%04d-%02d-%02d_%02d_%02d_%02d_%06lld.txt", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microseconds);
    return name;
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    // The tool has one thread, so the shared result of localtime is safe here.
    return log_file_name(*std::localtime(&t),
                         duration_cast<std::chrono::microseconds>(when - seconds).count());
}

std::optional<milliseconds> line_time(std::string_view line) {
    // [HH:MM:SS.mmm]
    if (line.size() < 14 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != '.' ||
        line[13] != ']')
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (line[i] < '0' || line[i] > '9') return std::nullopt;
            value = value * 10 + (line[i] - '0');
        }
        return value;
    };
    auto h = number(1, 2), m = number(4, 2), s = number(7, 2), ms = number(10, 3);
    if (!h || !m || !s || !ms || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*s) + milliseconds(*ms);
}

std::string format_line_time(milliseconds time_of_day) {
    long long ms = ((time_of_day % day + day) % day).count();
    char text[64];
    std::snprintf(text, sizeof text, "[%02lld:%02lld:%02lld.%03lld]", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

bool RealPacer::wait_until(Clock::time_point when) {
    while (!stop_.load()) {
        auto now = Clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, milliseconds(100)));
    }
    return false;
}

// ---- Lines -----------------------------------------------------------------

namespace {

// The game's own identifiers for the kinds of line, as its logs show them.
constexpr const char* apply_effect = "ApplyEffect {836045448945477}";
constexpr const char* remove_effect = "RemoveEffect {836045448945478}";
constexpr const char* event = "Event {836045448945472}";
constexpr const char* spend = "Spend {836045448945473}";
constexpr const char* damage = "Damage {836045448945501}";
constexpr const char* heal = "Heal {836045448945500}";

struct Character {
    const char* name;  // Windows-1252 bytes, as the game writes them
    const char* id;
    double x, y;
    int max_health;
};

// Players carry an @ and an account number; a boss its kind and instance.
constexpr std::array players{
    Character{"@Sh\xE0'd\xF8w#690124308215230", "", 169.32, -100.90, 482013},
    Character{"@Ka\xEBlith#689501114723916", "", 171.80, -104.12, 455870},
    Character{"@M\xF6rgan#690348275501221", "", 166.05, -98.44, 402310},
    Character{"@R\xEDven#689977120458313", "", 172.66, -97.03, 398552},
    Character{"@\xC9lo\xEFse#690112009876541", "", 165.40, -105.71, 441907},
    Character{"@Tarvok#689430551203377", "", 168.91, -109.35, 472118},
    Character{"@Jh\xE4ra#690287766330154", "", 174.20, -102.48, 386004},
    Character{"@Vexx#689865201179930", "", 163.77, -101.86, 417233},
};
constexpr Character boss{"Dread Master Bestia {3273941900591104}", ":5320000112163", 169.86, -119.99,
                         19129210};
constexpr Character add{"Dread Monster {3273946195558400}", ":5320000112204", 176.02, -116.55, 1875230};

struct Ability {
    const char* name;
    int low, high;  // the amount it does
};
constexpr std::array attacks{
    Ability{"Hammer Shot {801299163512832}", 1200, 2600},
    Ability{"Saber Strike {947892542309376}", 900, 2100},
    Ability{"Force Lightning {808192355270656}", 2400, 5200},
    Ability{"Grav Round {801226149068800}", 3100, 6400},
    Ability{"Assassinate {2023250337136640}", 5200, 9800},
    Ability{"Vicious Throw {807848757886976}", 4800, 8700},
    Ability{"Explosive Probe {2023851267653632}", 3600, 7100},
};
constexpr std::array heals{
    Ability{"Kolto Probe {814832759177216}", 1100, 2300},
    Ability{"Rejuvenate {2016219540914176}", 1400, 2900},
    Ability{"Kolto Infusion {3393573063639040}", 4200, 7600},
    Ability{"Innervate {3412208271998976}", 3100, 5800},
};
constexpr std::array boss_attacks{
    Ability{"Ravage {3295214898839552}", 6200, 11800},
    Ability{"Shadow Burst {3295227783741440}", 2100, 3900},
};
constexpr std::array buffs{
    "Force Clarity {1781379707928576}",
    "Hunter's Boon {3285138195398656}",
    "Mark of Power {3362928233693184}",
    "Guarded {3240012350177280}",
};
constexpr std::array damage_kinds{
    "energy {836045448940874}",
    "kinetic {836045448940873}",
    "internal {836045448940876}",
    "elemental {836045448940875}",
};

std::string fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

FightGenerator::FightGenerator(std::uint32_t seed, double lines_per_second)
    : random_(seed),
      lines_per_tick_(lines_per_second * duration_cast<milliseconds>(tick_length).count() / 1000.0) {}

int FightGenerator::lines_in_next_tick() {
    if (ticks_left_in_phase_ <= 0) {
        fighting_ = !fighting_;
        ticks_left_in_phase_ = fighting_ ? std::uniform_int_distribution(300, 1200)(random_)  // 30 to 120 s
                                         : std::uniform_int_distribution(50, 200)(random_);   // 5 to 20 s
    }
    --ticks_left_in_phase_;
    // Fights fill 75 of every 87.5 s on average. In a fight, one tick in 25
    // starts a burst of three ticks on average at 2.5 times the fight's rate,
    // so about a tenth of a fight is burst: 75/87.5 * 1.1 * (1 + 0.107 * 1.5)
    // + 12.5/87.5 * 0.05 ~= 1.10 times the base rate, divided out here.
    double rate = lines_per_tick_ / 1.10;
    if (!fighting_) return std::poisson_distribution<int>(rate * 0.05)(random_);
    if (burst_ticks_left_ == 0 && std::bernoulli_distribution(0.04)(random_))
        burst_ticks_left_ = std::uniform_int_distribution(1, 5)(random_);
    double lambda = rate * 1.1;
    if (burst_ticks_left_ > 0) {
        --burst_ticks_left_;
        lambda *= 2.5;
    }
    // The busiest 100 ms of a real fight held 26 lines.
    return std::min(26, std::poisson_distribution<int>(lambda)(random_));
}

namespace {

template <typename T, std::size_t N>
const T& pick(std::mt19937& random, const std::array<T, N>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

}  // namespace

std::string FightGenerator::next_line(milliseconds time_of_day) {
    auto number = [&](int low, int high) { return std::uniform_int_distribution(low, high)(random_); };
    auto moved = [&](double centre) { return centre + std::uniform_real_distribution(-2.5, 2.5)(random_); };
    auto character = [&](const Character& c) {
        int health = c.max_health - number(0, c.max_health / 3);
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string(...).
        std::string text = "[";
        text += c.name;
        text += c.id;
        for (const std::string& piece :
             {std::string("|("), fixed(moved(c.x)), std::string(","), fixed(moved(c.y)),
              std::string(",-10.42,"), fixed(std::uniform_real_distribution(-180.0, 180.0)(random_)),
              std::string(")|("), std::to_string(health), std::string("/"), std::to_string(c.max_health),
              std::string(")]")})
            text += piece;
        return text;
    };
    auto threat = [](int amount) { return " <" + std::to_string(amount) + ".0>"; };
    auto amount = [&](const Ability& a, bool& critical) {
        critical = std::bernoulli_distribution(0.3)(random_);
        int value = number(a.low, a.high);
        return critical ? value * 3 / 2 : value;
    };

    std::string time = format_line_time(time_of_day) + " ";
    const Character& player = pick(random_, players);
    int kind = number(0, 99);
    bool critical = false;
    if (kind < 40) {  // a player hits the boss or an add
        const Ability& ability = pick(random_, attacks);
        int value = amount(ability, critical);
        const Character& target = number(0, 4) == 0 ? add : boss;
        return time + character(player) + " " + character(target) + " [" + ability.name + "] [" +
               apply_effect + ": " + damage + "] (" + std::to_string(value) + (critical ? "* " : " ") +
               pick(random_, damage_kinds) + ")" + threat(value);
    }
    if (kind < 60) {  // a healer heals someone
        const Ability& ability = pick(random_, heals);
        int value = amount(ability, critical);
        return time + character(player) + " " + character(pick(random_, players)) + " [" + ability.name +
               "] [" + apply_effect + ": " + heal + "] (" + std::to_string(value) + (critical ? "*" : "") +
               ")" + threat(value / 2);
    }
    if (kind < 75) {  // someone starts an ability
        const Ability& ability = number(0, 2) == 0 ? pick(random_, heals) : pick(random_, attacks);
        return time + character(player) + " [=] [" + ability.name + "] [" + event +
               ": AbilityActivate {836045448945479}]";
    }
    if (kind < 85) {  // the boss hits back, partly absorbed
        const Ability& ability = pick(random_, boss_attacks);
        int value = amount(ability, critical);
        int absorbed = number(0, value / 3);
        return time + character(boss) + " " + character(player) + " [" + ability.name + "] [" + apply_effect +
               ": " + damage + "] (" + std::to_string(value) + (critical ? "* " : " ") + damage_kinds[1] +
               " -shield {836045448945509} (" + std::to_string(absorbed) + " absorbed {836045448945511}))" +
               threat(value);
    }
    if (kind < 95) {  // a buff comes or goes
        bool applied = number(0, 1) == 0;
        std::string buff = pick(random_, buffs);
        return time + character(player) + " [=] [" + buff + "] [" + (applied ? apply_effect : remove_effect) +
               ": " + buff + "]";
    }
    return time + character(player) + " [=] [] [" + spend + ": energy {836045448938503}] (" +
           std::to_string(number(4, 20)) + ")";
}

std::string FightGenerator::area_entered_line(milliseconds time_of_day) {
    const Character& player = players[0];
    return format_line_time(time_of_day) + " [" + player.name + "|(0.00,0.00,0.00,0.00)|(" +
           std::to_string(player.max_health) + "/" + std::to_string(player.max_health) +
           ")] [] [] [AreaEntered {836045448953664}: Dxun - The CI-004 Facility {833571547775792} 8 Player "
           "Master {836045448953655}] (he3000) <v7.0.0b>";
}

// ---- Writing ---------------------------------------------------------------

Result<LogWriter> LogWriter::create(const std::filesystem::path& file, std::size_t chunk_size,
                                    milliseconds flush_interval, Clock::time_point now) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) return Result<LogWriter>::failure("cannot create " + file.string());
    return Result<LogWriter>::success(
        LogWriter(file, std::move(out), std::max<std::size_t>(1, chunk_size), flush_interval, now));
}

Result<Done> LogWriter::add_line(std::string_view line, Clock::time_point now) {
    buffer_ += line;
    if (line.empty() || line.back() != '\n') buffer_ += "\r\n";
    while (buffer_.size() >= chunk_size_) {
        auto written = write(chunk_size_, now);
        if (!written.ok()) return written;
    }
    return tick(now);
}

Result<Done> LogWriter::tick(Clock::time_point now) {
    if (now - last_write_ < flush_interval_) return Result<Done>::success({});
    return flush(now);
}

Result<Done> LogWriter::flush(Clock::time_point now) { return write(buffer_.size(), now); }

Result<Done> LogWriter::write(std::size_t bytes, Clock::time_point now) {
    last_write_ = now;
    if (bytes == 0) return Result<Done>::success({});
    file_.write(buffer_.data(), static_cast<std::streamsize>(bytes));
    file_.flush();
    if (!file_) return Result<Done>::failure("cannot write to " + path_.string());
    buffer_.erase(0, bytes);
    return Result<Done>::success({});
}

Result<LogWriter> begin_session(const std::filesystem::path& folder, std::size_t chunk_size,
                                milliseconds flush_interval, Clock::time_point now) {
    auto when = std::chrono::system_clock::now();
    std::error_code error;
    // Two sessions begun in the same microsecond would share a name.
    while (std::filesystem::exists(folder / log_file_name(when), error)) when += std::chrono::microseconds(1);
    return LogWriter::create(folder / log_file_name(when), chunk_size, flush_interval, now);
}

// ---- Playing ---------------------------------------------------------------

namespace {

milliseconds time_of_day_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm local = *std::localtime(&t);
    auto since_second = duration_cast<milliseconds>(now - std::chrono::floor<std::chrono::seconds>(now));
    return std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
           std::chrono::seconds(local.tm_sec) + since_second;
}

}  // namespace

Result<Done> play(const GameOptions& options, Pacer& pacer,
                  const std::function<void(const std::filesystem::path&)>& on_session) {
    std::error_code error;
    std::filesystem::create_directories(options.folder, error);
    if (error)
        return Result<Done>::failure("cannot create " + options.folder.string() + ": " + error.message());

    FightGenerator fight(options.seed, options.lines_per_second);
    std::mt19937 random(options.seed ^ 0x9e3779b9u);
    auto session_length = [&] {
        double third = duration_cast<milliseconds>(options.session_length).count() / 3.0;
        return milliseconds(
            static_cast<long long>(duration_cast<milliseconds>(options.session_length).count() +
                                   std::uniform_real_distribution(-third, third)(random)));
    };

    const auto start = pacer.now();
    const auto day_at_start = time_of_day_now();
    auto time_of_day = [&](Clock::time_point at) {
        return day_at_start + duration_cast<milliseconds>(at - start);
    };
    const auto end = options.run_for ? start + *options.run_for : Clock::time_point::max();

    auto tick = start;
    while (tick < end) {
        auto log = begin_session(options.folder, options.chunk_size, options.flush_interval, tick);
        if (!log.ok()) return Result<Done>::failure(log.error());
        on_session(log.value().path());
        auto session_end = tick + session_length();

        tick += options.first_lines_after;
        if (!pacer.wait_until(tick)) break;
        if (auto added = log.value().add_line(fight.area_entered_line(time_of_day(tick)), tick); !added.ok())
            return added;

        while (tick < session_end && tick < end) {
            int count = fight.lines_in_next_tick();
            for (int i = 0; i < count; ++i) {
                auto at = tick + tick_length * i / count;
                if (auto added = log.value().add_line(fight.next_line(time_of_day(at)), tick); !added.ok())
                    return added;
            }
            if (auto ticked = log.value().tick(tick); !ticked.ok()) return ticked;
            tick += tick_length;
            if (!pacer.wait_until(tick)) return log.value().flush(tick);
        }
        if (auto flushed = log.value().flush(tick); !flushed.ok()) return flushed;
    }
    return Result<Done>::success({});
}

// ---- Replaying -------------------------------------------------------------

std::vector<ReplayLine> replay_schedule(std::string_view log) {
    std::vector<ReplayLine> lines;
    std::optional<milliseconds> first, last;
    milliseconds due{0}, days{0};
    while (!log.empty()) {
        auto end = log.find('\n');
        end = end == std::string_view::npos ? log.size() : end + 1;
        std::string_view line = log.substr(0, end);
        log.remove_prefix(end);
        if (auto time = line_time(line)) {
            if (!first) first = last = *time;
            auto absolute = *time + days;
            if (absolute < *last - std::chrono::hours(12)) {
                days += day;
                absolute += day;
            }
            if (absolute > *last) last = absolute;
            due = *last - *first;
        }
        lines.push_back({std::string(line), due});
    }
    return lines;
}

Result<Done> replay(const ReplayOptions& options, Pacer& pacer,
                    const std::function<void(const std::filesystem::path&)>& on_session) {
    if (!(options.speed > 0) || !std::isfinite(options.speed))
        return Result<Done>::failure("the speed must be a number above 0");
    std::ifstream in(options.log, std::ios::binary);
    if (!in) return Result<Done>::failure("cannot read " + options.log.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Result<Done>::failure("cannot read " + options.log.string());
    auto lines = replay_schedule(bytes);

    std::error_code error;
    std::filesystem::create_directories(options.folder, error);
    if (error)
        return Result<Done>::failure("cannot create " + options.folder.string() + ": " + error.message());
    const auto start = pacer.now();
    auto log = begin_session(options.folder, options.chunk_size, options.flush_interval, start);
    if (!log.ok()) return Result<Done>::failure(log.error());
    on_session(log.value().path());

    for (const auto& line : lines) {
        auto due = start + duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
                               static_cast<double>(line.due.count()) / options.speed));
        // The game's buffer fills while it waits too: write what is due first.
        while (pacer.now() < due) {
            auto next = std::min(due, pacer.now() + options.flush_interval);
            if (!pacer.wait_until(next)) return log.value().flush(pacer.now());
            if (auto ticked = log.value().tick(pacer.now()); !ticked.ok()) return ticked;
        }
        if (auto added = log.value().add_line(line.bytes, pacer.now()); !added.ok()) return added;
    }
    return log.value().flush(pacer.now());
}

}  // namespace kestrone::simulated_game
