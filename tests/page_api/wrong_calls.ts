/// <reference path="../../docs/kestrone.d.ts" />
// A plain script page full of mistakes: each line below must be a compile
// error, or the expectation in front of it goes unused and the check fails.

async function mistakes(kestrone: Kestrone.Api) {
    // @ts-expect-error window.kestrone is missing outside the program's window
    window.kestrone.invoke("stop_swtor_log_watcher");

    // @ts-expect-error the folder is required
    await kestrone.invoke("start_swtor_folder_watcher", {});
    // @ts-expect-error the arguments are required
    await kestrone.invoke("start_swtor_folder_watcher");
    // @ts-expect-error the folder is a string
    await kestrone.invoke("start_swtor_folder_watcher", { folder: 5 });
    // @ts-expect-error from is "start", "end", a position or null
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", from: 5 });
    // @ts-expect-error from is "start", "end", a position or null
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", from: true });
    // @ts-expect-error from is "start", "end", a position or null
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", from: { offset: 0 } });
    // @ts-expect-error from is "start", "end", a position or null
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", from: ["start"] });
    // @ts-expect-error from is "start", "end", a position or null
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", from: 1.5 });
    // @ts-expect-error the declarations take only the keys that a command reads
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", app: {} });
    // @ts-expect-error a misspelt key is caught, not ignored
    await kestrone.invoke("start_swtor_folder_watcher", { folder: "/tmp", form: "end" });
    // @ts-expect-error no command takes bytes
    await kestrone.invoke("start_swtor_folder_watcher", new Uint8Array([1]));
    // @ts-expect-error no command takes bytes
    await kestrone.invoke("start_swtor_folder_watcher", new ArrayBuffer(1));
    // @ts-expect-error a name that matches no command
    await kestrone.invoke("get_swtor_log_foldr");
    // @ts-expect-error names are matched exactly
    await kestrone.invoke("Get_swtor_log_folder");

    // @ts-expect-error the folder is a string or null
    const folder: number = await kestrone.invoke("get_swtor_log_folder");
    // @ts-expect-error a stop resolves with null
    const stopped: string = await kestrone.invoke("stop_swtor_log_watcher");
    // @ts-expect-error the chooser resolves with a path or null
    const picked: string = await kestrone.invoke("pick_swtor_log_folder");
    // @ts-expect-error the chooser takes no arguments
    await kestrone.invoke("pick_swtor_log_folder", { folder: "/tmp" });
    // @ts-expect-error the folder's look-up takes no arguments
    await kestrone.invoke("get_swtor_log_folder", { app: 1 });
    // @ts-expect-error a stop takes no arguments
    await kestrone.invoke("stop_swtor_log_watcher", "now");

    // @ts-expect-error an event name that the program never sends
    await kestrone.listen("swtor-log-line", () => {});
    // @ts-expect-error the lines are strings
    await kestrone.listen("swtor-log-lines", (event: Kestrone.Event<number>) => event.payload + 1);
    // @ts-expect-error a session is a file name
    await kestrone.listen("swtor-new-session", ({ payload }: Kestrone.Event<string[]>) => payload);
    // @ts-expect-error an event that a page emits under this name has no position
    await kestrone.listen("swtor-log-lines", (event) => localStorage.setItem("position", event.position));
    // @ts-expect-error nor the log's name
    await kestrone.listen("swtor-log-lines", ({ log }) => log.length);
    // @ts-expect-error a new session names its log in its payload, and has no log
    await kestrone.listen("swtor-new-session", ({ log }) => log);
    // @ts-expect-error the subscription's id is a number
    await kestrone.listen("swtor-new-session", ({ id }) => id.toUpperCase());
    // @ts-expect-error a page's own event has no position
    await kestrone.listen("swtor-log-lines", (event: Kestrone.Event<string[]>) => event.position);
    // @ts-expect-error a page's own event must be declared in Kestrone.Events
    await kestrone.emit("my-undeclared-event", 1);
    // @ts-expect-error lines are an array of strings
    await kestrone.emit("swtor-log-lines", "one line");
    // @ts-expect-error lines cannot be left out
    await kestrone.emit("swtor-log-lines");
    // @ts-expect-error emitTo names its window first
    await kestrone.emitTo("swtor-log-lines", ["a line"]);

    // @ts-expect-error shell operations are named in full
    await kestrone.invoke("window|inner_size");
    // @ts-expect-error a granted operation that the program does not answer
    await kestrone.invoke("plugin:menu|new");
    // @ts-expect-error a size has no x
    const x: number = (await kestrone.invoke("plugin:window|inner_size")).x;
    // @ts-expect-error the opener takes its target as url
    await kestrone.invoke("plugin:opener|open", { path: "https://example.com/" });
    // @ts-expect-error a monitor at a point needs x and y
    await kestrone.invoke("plugin:window|monitor_from_point", { x: 1 });
    // @ts-expect-error a folder name that the program does not know
    await kestrone.invoke("plugin:path|resolve_directory", { directory: "documents" });
    // @ts-expect-error join takes a list of paths
    await kestrone.invoke("plugin:path|join", { paths: "a/b" });
    // @ts-expect-error a monitor may be missing
    const scale: number = (await kestrone.invoke("plugin:window|current_monitor")).scaleFactor;

    // @ts-expect-error a page cannot change what the program gave it
    kestrone.invoke = async () => null;

    return [folder, stopped, picked, x, scale];
}

async function rejections(kestrone: Kestrone.Api) {
    try {
        await kestrone.invoke("stop_swtor_log_watcher");
    } catch (reason: unknown) {
        // @ts-expect-error the reason is unknown until it is told apart
        const text: Kestrone.Rejection = reason;
        if (typeof reason === "string") {
            const told: Kestrone.Rejection = reason;
            return [text, told];
        }
    }
    return [];
}

void mistakes;
void rejections;
