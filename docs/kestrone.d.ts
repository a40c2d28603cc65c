// Declarations for window.kestrone, the interface that Kestrone Companion
// gives the companion page. See page-api.md for the rules and every text.
//
// A global declaration file, for pages with and without modules alike: put
//     /// <reference path="kestrone.d.ts" />
// at the top of a page's script (or list this file in tsconfig.json), and the
// namespace Kestrone and window.kestrone are known in every file.

declare namespace Kestrone {
    /** A value that travels as JSON. `undefined` travels as null. */
    type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

    /**
     * What every promise of window.kestrone rejects with: a plain string,
     * never an Error. `typeof reason === "string"` tells one apart.
     */
    type Rejection = string;

    /**
     * The type of any key given to a command that reads no arguments. The
     * program ignores such keys; no value has this type, so the compiler
     * refuses them and says why:
     *     Type 'string' is not assignable to type 'ThisCommandTakesNoArguments'.
     */
    interface ThisCommandTakesNoArguments {
        readonly "this command takes no arguments": never;
    }

    /** What a command that takes no arguments may be given: nothing, or {}. */
    type NoArguments = { readonly [key: string]: ThisCommandTakesNoArguments };

    /**
     * A point in a log, handed out with every event of the watch: opaque,
     * printable ASCII, at most 1 KiB. A later run of the program on the same
     * folder understands it; give it back as `from` to carry on right after
     * it. (The `& {}` only lets an editor still suggest "start" and "end"
     * for `from`; any string is a Position.)
     */
    type Position = string & {};

    /** Where a watch begins; see start_swtor_folder_watcher in page-api.md. */
    type From = "start" | "end" | Position | null;

    /**
     * The arguments of start_swtor_folder_watcher. The program ignores any
     * other key; the declarations refuse one, so that a misspelt key is a
     * compile error rather than an argument silently left out.
     */
    interface StartArguments {
        /** The folder to watch: a full path, as get_swtor_log_folder and pick_swtor_log_folder give it. */
        folder: string;
        /**
         * Left out or null: on the folder of the last watch, right after the
         * last line that a page took; else at the newest log's end.
         * "start": the newest log from its first line. "end": the newest log's end.
         * An event's position: right after it, then every log begun after it.
         */
        from?: From;
    }

    /** The program's commands: each one's arguments (as a list) and reply. */
    interface Commands {
        /** The game's combat-log folder, or null when there is none. Never rejected. */
        get_swtor_log_folder: { args: [args?: NoArguments]; reply: string | null };
        /**
         * Lets the player choose a folder in the system's folder chooser: its
         * path, or null when the player cancels. Rejected with "the folder
         * chooser is already open" while one is open.
         */
        pick_swtor_log_folder: { args: [args?: NoArguments]; reply: string | null };
        /**
         * Watches `folder`, from where `from` says; resolves with the file name of
         * the log it follows once it has caught up (the newest), or "" when the
         * folder holds none. Listen first, then start (see "Lines across page
         * loads, stops and restarts" in page-api.md). Rejected with, e.g.,
         * "Folder not found: " + folder, or a text that begins "Position: " when
         * `from` is a position that no longer fits.
         */
        start_swtor_folder_watcher: { args: [args: StartArguments]; reply: string };
        /** Stops the watch: once resolved, no event of it reaches a page. Never rejected. */
        stop_swtor_log_watcher: { args: [args?: NoArguments]; reply: null };
    }

    /** A size in the display's own (physical) pixels. */
    interface PhysicalSize {
        width: number;
        height: number;
    }

    /** A point on the screen, or within the window, in physical pixels. */
    interface PhysicalPosition {
        x: number;
        y: number;
    }

    interface Monitor {
        /** The system's name for the monitor, or null when it names none. */
        name: string | null;
        size: PhysicalSize;
        position: PhysicalPosition;
        /** The monitor without the task bar and docks. */
        workArea: { size: PhysicalSize; position: PhysicalPosition };
        /** Physical pixels per logical (CSS) pixel, e.g. 1 or 1.5. */
        scaleFactor: number;
    }

    /** The folders that "plugin:path|resolve_directory" knows. */
    type Directory =
        | "home"
        | "config"
        | "data"
        | "local_data"
        | "cache"
        | "temp"
        | "app_config"
        | "app_data"
        | "app_local_data"
        | "app_cache"
        | "app_log";

    /**
     * Any window read may name the window; "main" is the only one, and another
     * label is rejected with "there is no window labelled " + label.
     */
    type WindowArguments = [args?: { label?: string }];
    type WindowRead<T> = { args: WindowArguments; reply: T };
    type Text<A extends unknown[] = [args?: NoArguments]> = { args: A; reply: string };

    /**
     * The program's shell operations that it answers, by their full names.
     * Call them with invoke; listen, emit, emitTo and open are the easy way
     * to the event and opener operations.
     */
    interface ShellOperations {
        "plugin:event|listen": { args: [args: { event: string }]; reply: number };
        "plugin:event|unlisten": { args: [args: { event: string; eventId: number }]; reply: null };
        "plugin:event|emit": { args: [args: { event: string; payload?: unknown }]; reply: null };
        "plugin:event|emit_to": {
            args: [args: { target: string; event: string; payload?: unknown }];
            reply: null;
        };
        "plugin:opener|open": { args: [args: { url: string }]; reply: null };

        "plugin:app|name": Text;
        "plugin:app|version": Text;
        "plugin:app|identifier": Text;
        /** The kind of package the build is made for: "deb" on Linux, "" on Windows. */
        "plugin:app|bundle_type": Text;
        /** The program's own shell: always the same as "plugin:app|version". */
        "plugin:app|shell_version": Text;

        "plugin:path|resolve_directory": Text<[args: { directory: Directory; path?: string | null }]>;
        "plugin:path|resolve": Text<[args: { paths: string[] }]>;
        "plugin:path|normalize": Text<[args: { path: string }]>;
        "plugin:path|join": Text<[args: { paths: string[] }]>;
        "plugin:path|dirname": Text<[args: { path: string }]>;
        "plugin:path|extname": Text<[args: { path: string }]>;
        "plugin:path|basename": Text<[args: { path: string; ext?: string | null }]>;
        "plugin:path|is_absolute": { args: [args: { path: string }]; reply: boolean };

        "plugin:window|title": WindowRead<string>;
        "plugin:window|theme": WindowRead<"light" | "dark">;
        "plugin:window|scale_factor": WindowRead<number>;
        "plugin:window|inner_size": WindowRead<PhysicalSize>;
        "plugin:window|outer_size": WindowRead<PhysicalSize>;
        "plugin:window|inner_position": WindowRead<PhysicalPosition>;
        "plugin:window|outer_position": WindowRead<PhysicalPosition>;
        "plugin:window|is_fullscreen": WindowRead<boolean>;
        "plugin:window|is_minimized": WindowRead<boolean>;
        "plugin:window|is_maximized": WindowRead<boolean>;
        "plugin:window|is_focused": WindowRead<boolean>;
        "plugin:window|is_decorated": WindowRead<boolean>;
        "plugin:window|is_resizable": WindowRead<boolean>;
        "plugin:window|is_maximizable": WindowRead<boolean>;
        "plugin:window|is_minimizable": WindowRead<boolean>;
        "plugin:window|is_closable": WindowRead<boolean>;
        "plugin:window|is_visible": WindowRead<boolean>;
        "plugin:window|is_enabled": WindowRead<boolean>;
        "plugin:window|is_always_on_top": WindowRead<boolean>;
        "plugin:window|list_windows": WindowRead<string[]>;
        "plugin:window|current_monitor": WindowRead<Monitor | null>;
        "plugin:window|primary_monitor": WindowRead<Monitor | null>;
        "plugin:window|available_monitors": WindowRead<Monitor[]>;
        "plugin:window|monitor_from_point": {
            args: [args: { x: number; y: number; label?: string }];
            reply: Monitor | null;
        };
        "plugin:window|cursor_position": WindowRead<PhysicalPosition>;

        "plugin:webview|list_webviews": WindowRead<{ label: string; windowLabel: string }[]>;
        "plugin:webview|position": WindowRead<PhysicalPosition>;
        "plugin:webview|size": WindowRead<PhysicalSize>;
        /** Builds with developer tools only; a release build answers "not found". */
        "plugin:webview|internal_toggle_devtools": { args: [args?: NoArguments]; reply: null };
    }

    /** Every name that invoke takes. */
    type Calls = Commands & ShellOperations;

    /**
     * The events and their payloads. A page that sends events of its own adds
     * them here, under names of its own:
     *     declare namespace Kestrone { interface Events { "my-page-ready": { at: number } } }
     * (in a module, inside `declare global { ... }`).
     */
    interface Events {
        /** The new lines of the current log, in file order; never empty. */
        "swtor-log-lines": string[];
        /** The file name of a log that the game has just begun. */
        "swtor-new-session": string;
    }

    /** What a listener receives. */
    interface Event<T> {
        /** The event's name. */
        event: string;
        /** The subscription's id: the number that "plugin:event|listen" resolved with. */
        id: number;
        payload: T;
    }

    /**
     * What a listener of "swtor-log-lines" receives. Every such event that the
     * program sends has `position` and `log`; one that a page emits under this
     * name itself has neither, hence optional.
     */
    interface LogLinesEvent extends Event<string[]> {
        event: "swtor-log-lines";
        /** The point right after this event's last line. */
        position?: Position;
        /** The file name (no folder) of the log that the lines come from. */
        log?: string;
    }

    /**
     * What a listener of "swtor-new-session" receives. Every such event that
     * the program sends has `position`; one that a page emits itself has none.
     */
    interface NewSessionEvent extends Event<string> {
        event: "swtor-new-session";
        /** The start of the new log. */
        position?: Position;
    }

    /** What a listener of the event `E` receives. */
    type EventOf<E extends keyof Events> = E extends "swtor-log-lines"
        ? LogLinesEvent
        : E extends "swtor-new-session"
          ? NewSessionEvent
          : Event<Events[E]>;

    /** Ends a subscription. */
    type Unlisten = () => Promise<null>;

    /**
     * window.kestrone: frozen, so every member is read-only. Every promise
     * rejects with a Rejection (a string).
     */
    interface Api {
        /** Calls a command or shell operation by its exact name. */
        readonly invoke: <C extends keyof Calls>(cmd: C, ...args: Calls[C]["args"]) => Promise<Calls[C]["reply"]>;
        /** Subscribes the handler; resolves with the function that ends the subscription. */
        readonly listen: <E extends keyof Events>(
            event: E,
            handler: (event: EventOf<E>) => void,
        ) => Promise<Unlisten>;
        /** Sends an event to every page of the program, this one included. */
        readonly emit: <E extends keyof Events>(event: E, ...payload: PayloadOf<E>) => Promise<null>;
        /** Sends an event to the pages of one window; "main" is the only window. */
        readonly emitTo: <E extends keyof Events>(target: string, event: E, ...payload: PayloadOf<E>) => Promise<null>;
        /**
         * Opens a web, mail or telephone address with the desktop's default handler.
         * It must match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ (case-sensitive).
         */
        readonly open: (target: string) => Promise<null>;
    }

    /** A payload may be left out when null is one of its values; it then travels as null. */
    type PayloadOf<E extends keyof Events> = null extends Events[E] ? [payload?: Events[E]] : [payload: Events[E]];
}

interface Window {
    /** Present in the pages that Kestrone Companion's window shows; absent in a browser. */
    readonly kestrone?: Kestrone.Api;
}
