// The coding worker seen from the page: requests and their answers, newest first.
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
let nextId = 1;
const pending = new Map();
let onFailure = () => {};

worker.onmessage = ({ data }) => {
  const job = pending.get(data.id);
  if (!job) return;
  if (data.progress) {
    job.onProgress?.(data.progress);
  } else {
    pending.delete(data.id);
    if (data.error) {
      const e = new Error(data.error);
      e.code = data.code;
      job.reject(e);
    } else {
      job.resolve(data);
    }
  }
};
worker.onerror = (e) => onFailure(`The coding worker failed: ${e.message}`);

export function onWorkerFailure(fn) {
  onFailure = fn;
}

/** Sends a request to the worker; resolves with its answer. */
export function ask(message, onProgress, transfer = []) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, onProgress });
    worker.postMessage({ id, ...message }, transfer);
  });
}
