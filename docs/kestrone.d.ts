// Declarations for window.kestrone, the interface that Kestrone Companion
// gives the companion page. See page-api.md for the rules and every text.

export {};

declare global {
    interface Window {
        /** Present in the pages that Kestrone Companion's window shows. */
        readonly kestrone?: Kestrone.Api;
    }
}

export declare namespace Kestrone {
    /** A value that travels as JSON. */
    type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

    /** Arguments of a call: named values, or raw bytes. */
    type Args = { [key: string]: unknown } | ArrayBuffer | Uint8Array;

    /** What a listener receives. */
    interface Event<T = Json> {
        event: string;
        payload: T;
    }

    /** Ends a subscription. */
    type Unlisten = () => Promise<null>;

    interface Commands {
        /** The game's combat-log folder, or null when there is none. Never rejected. */
        get_swtor_log_folder: { args?: Args; reply: string | null };
        /**
         * Watches `folder`; the newest log's file name in it, or "" when it holds none.
         * On the same folder as the last watch it carries on after the last line a page
         * took, so listen first, then start (see "Lines across page loads" in page-api.md).
         * Rejected with, e.g., "Folder not found: " + folder.
         */
        start_swtor_folder_watcher: { args: { folder: string; [other: string]: unknown }; reply: string };
        /** Stops the watch: once resolved, no event of it reaches a page. Never rejected. */
        stop_swtor_log_watcher: { args?: Args; reply: null };
    }

    interface Events {
        /** The new lines of the current log, in file order; never empty. */
        "swtor-log-lines": string[];
        /** The file name of a log that the game has just begun. */
        "swtor-new-session": string;
    }

    /**
     * Every promise rejects with a plain string (never an Error), for example
     * "Command <name> not allowed by ACL" or "Command <name> not found".
     */
    interface Api {
        invoke<C extends keyof Commands>(cmd: C, ...args: Commands[C] extends { args: infer A } ?
            (undefined extends A ? [args?: A] : [args: A]) : never): Promise<Commands[C]["reply"]>;
        /** Another command, or a granted shell operation ("plugin:<facility>|<operation>"). */
        invoke<T = Json>(cmd: string, args?: Args): Promise<T>;

        listen<E extends keyof Events>(event: E, handler: (event: Event<Events[E]>) => void): Promise<Unlisten>;
        listen<T = Json>(event: string, handler: (event: Event<T>) => void): Promise<Unlisten>;

        /** Sends an event to every page of the program. */
        emit(event: string, payload?: Json): Promise<null>;
        /** Sends an event to the pages of one window; "main" is the only window. */
        emitTo(target: string, event: string, payload?: Json): Promise<null>;
        /**
         * Opens a web, mail or telephone address with the desktop's default handler.
         * It must match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ (case-sensitive).
         */
        open(target: string): Promise<null>;
    }
}
