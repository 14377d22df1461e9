// A byte count as text, in binary units: "512 B", "1.0 KB", "186.0 MB", "1.00 GB".
const kib = 1024;
const mib = kib * 1024;
const gib = mib * 1024;

export function formatBytes(bytes: number): string {
  if (bytes < kib) return `${bytes} B`;
  if (bytes < mib) return `${(bytes / kib).toFixed(1)} KB`;
  if (bytes < gib) return `${(bytes / mib).toFixed(1)} MB`;
  return `${(bytes / gib).toFixed(2)} GB`;
}
