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
    const monitors: Kestrone.Monitor[] = await kestrone.invoke("plugin:window|available_monitors");
    void monitors.map((monitor) => monitor.workArea.size.width / monitor.scaleFactor);
    return kestrone.invoke("plugin:window|inner_size", { label: "main" });
}
