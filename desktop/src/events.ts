// Following the daemon's events and jobs with long polls.
import { api, ApiError } from "./api";

export interface DaemonEvent {
  type: string;
  project_id?: string;
  [k: string]: unknown;
}

interface EventPage {
  events: DaemonEvent[];
  next: number;
}

const sleep = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(t);
      resolve();
    });
  });

// Calls onEvent for each event from now on, until the signal aborts. A
// failed call is tried again after 2 seconds.
export async function followEvents(signal: AbortSignal, onEvent: (e: DaemonEvent) => void, wait = 25): Promise<void> {
  let cursor: number | null = null;
  while (!signal.aborted) {
    try {
      if (cursor === null) {
        cursor = (await api.get<EventPage>("/events?since=0&wait=0", signal)).next;
        continue;
      }
      const page: EventPage = await api.get<EventPage>(`/events?since=${cursor}&wait=${wait}`, signal);
      cursor = page.next;
      for (const e of page.events ?? []) onEvent(e);
    } catch {
      if (signal.aborted) return;
      await sleep(2000, signal);
    }
  }
}

export interface JobStep {
  step: string;
  started_at: string;
  ended_at?: string;
  detail?: string;
}
export interface Job {
  job_id: string;
  project: string;
  state: string;
  step: string;
  started_at: string;
  ended_at?: string;
  first_time?: boolean;
  steps: JobStep[];
  release_id?: string;
  error?: { id: string; sentence: string };
  safety?: { public_count: number; examples?: string[]; skipped_count: number };
}

export const jobEnded = (state: string) => state === "done" || state === "failed" || state === "cancelled";

// Reads the job, then waits on events 2 seconds at a time and reads it again,
// until it has ended. onJob sees every reading.
export async function followJob(id: string, signal: AbortSignal, onJob: (j: Job) => void): Promise<Job | null> {
  let cursor = 0;
  let failures = 0;
  while (!signal.aborted) {
    try {
      const job = await api.get<Job>(`/jobs/${encodeURIComponent(id)}`, signal);
      onJob(job);
      if (jobEnded(job.state)) return job;
      const page = await api.get<EventPage>(`/events?since=${cursor}&wait=2`, signal);
      cursor = page.next;
      failures = 0;
    } catch (e) {
      if (signal.aborted) return null;
      if (e instanceof ApiError && (e.status === 401 || e.status === 404 || ++failures > 30)) throw e;
      await sleep(2000, signal);
    }
  }
  return null;
}
