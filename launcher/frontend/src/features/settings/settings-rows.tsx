// The Settings view's rows: a found path with its hint, and a label beside a value.
import { Button } from "../../components/ui/button";
import { texts } from "../../lib/texts";

export function PathRow({ label, value, hint }: { label: string; value: string; hint?: string }) {
  return (
    <div className="border-t border-border py-5">
      <p className="text-[12px] font-medium tracking-tight text-fg-muted">{label}</p>
      <div className="mt-2 flex items-center gap-3">
        <div className="text-mono min-w-0 flex-1 truncate rounded-[10px] border border-border bg-inset px-3 py-2 text-[12px] text-fg-strong">
          {value}
        </div>
        {/* No action in this design: the back end takes a game folder only from detection. */}
        <Button variant="ghost" size="sm">
          {texts.settings.change}
        </Button>
      </div>
      {hint !== undefined && <p className="mt-2 text-[11.5px] text-fg-faint">{hint}</p>}
    </div>
  );
}

export function KeyValueRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="grid grid-cols-[140px_1fr] items-center gap-3">
      <span className="text-[12px] text-fg-muted">{label}</span>
      <span className="text-mono truncate text-[12px] text-fg">{value}</span>
    </div>
  );
}
