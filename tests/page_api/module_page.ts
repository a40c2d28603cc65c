/// <reference path="../../docs/kestrone.d.ts" />
// A page written as a module: it reaches the same global declarations, and
// declares its own events inside `declare global`.
export {};

// A payload of an interface type, which has no index signature.
interface FilterChange {
    ability: string | null;
    since?: number;
}

declare global {
    namespace Kestrone {
        interface Events {
            "companion-filter-changed": FilterChange;
            "companion-cleared": null;
        }
    }
}

export async function follow(kestrone: Kestrone.Api): Promise<Kestrone.PhysicalSize> {
    const unlisten: Kestrone.Unlisten = await kestrone.listen("companion-filter-changed", ({ payload }) => {
        const ability: string | null = payload.ability;
        void ability;
    });
    await kestrone.emit("companion-filter-changed", { ability: "Hammer Shot" });
    await kestrone.emitTo("main", "companion-cleared");
    await kestrone.emit("swtor-log-lines", ["[18:43:09.307] a line the page makes up"]);
    await unlisten();
    await resume(kestrone, "/logs");
    const monitors: Kestrone.Monitor[] = await kestrone.invoke("plugin:window|available_monitors");
    void monitors.map((monitor) => monitor.workArea.size.width / monitor.scaleFactor);
    return kestrone.invoke("plugin:window|inner_size", { label: "main" });
}


// Every way to say where a watch begins, and the events' positions kept.
async function resume(kestrone: Kestrone.Api, folder: string): Promise<string> {
    const key = "position " + folder;
    const keep = (position: Kestrone.Position | undefined, id: number) => {
        if (position !== undefined) localStorage.setItem(key, position);
        void id;
    };
    await kestrone.listen("swtor-log-lines", ({ payload, position, log, id }) => {
        const from: string | undefined = log;
        void [payload.length, from];
        keep(position, id);
    });
    await kestrone.listen("swtor-new-session", (event: Kestrone.NewSessionEvent) => keep(event.position, event.id));
    const lines = (event: Kestrone.EventOf<"swtor-log-lines">): Kestrone.LogLinesEvent => event;
    void lines;
    for (const from of ["start", "end", null, undefined] as const)
        await kestrone.invoke("start_swtor_folder_watcher", { folder, from });
    await kestrone.invoke("start_swtor_folder_watcher", { folder, from: localStorage.getItem(key) });
    await kestrone.invoke("start_swtor_folder_watcher", { folder, from: localStorage.getItem(key) ?? "end" });
    await kestrone.invoke("get_swtor_log_folder", {});
    return kestrone.invoke("start_swtor_folder_watcher", { folder });
}
