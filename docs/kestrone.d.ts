// The program's interface for the companion page: window.kestrone.
// Every call passes the program's access policy; a page that it does not
// cover, and any frame, gets every call rejected with
// "Command <name> not allowed by ACL".

/** What a listener receives for each event. */
export interface KestroneEvent<T = unknown> {
  event: string;
  payload: T;
}

/** Ends a subscription; resolves once the program has dropped it. */
export type Unlisten = () => Promise<null>;

export interface Kestrone {
  /**
   * Calls a command of the program or a shell operation ("plugin:...").
   * Resolves with the reply value; rejects with the plain string that the
   * program gives (never an Error object).
   * @param args a JSON object (default {}), or bytes as an ArrayBuffer or Uint8Array
   */
  invoke<T = unknown>(cmd: string, args?: unknown | ArrayBuffer | Uint8Array): Promise<T>;

  invoke(cmd: 'get_swtor_log_folder'): Promise<string | null>;
  invoke(cmd: 'start_swtor_folder_watcher', args: { folder: string }): Promise<string>;
  invoke(cmd: 'stop_swtor_log_watcher'): Promise<null>;

  /** Subscribes to an event of the program or of the page itself. */
  listen(event: 'swtor-log-lines', handler: (event: KestroneEvent<string[]>) => void): Promise<Unlisten>;
  listen(event: 'swtor-new-session', handler: (event: KestroneEvent<string>) => void): Promise<Unlisten>;
  listen<T = unknown>(event: string, handler: (event: KestroneEvent<T>) => void): Promise<Unlisten>;

  /** Sends an event to every listener of every page of the program. */
  emit(event: string, payload?: unknown): Promise<null>;

  /** Sends an event to the pages of the window with this label ("main"; any other label reaches nobody). */
  emitTo(target: string, event: string, payload?: unknown): Promise<null>;

  /**
   * Opens a web, mail or telephone address with the desktop's default program.
   * A target that does not match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ is refused.
   */
  open(target: string): Promise<null>;
}

declare global {
  interface Window {
    readonly kestrone: Kestrone;
  }
  const kestrone: Kestrone;
}
