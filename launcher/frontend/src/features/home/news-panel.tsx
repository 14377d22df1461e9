// The Home view's news column: the published feed, fetched once per showing, up to eight
// items; the built-in items and a note when the feed cannot be had. Texts from the network are
// shown as text only.
import { motion } from "framer-motion";
import { useEffect, useState } from "react";
import { springSnappy } from "../../components/ui/motion";
import { StatusDot } from "../../components/ui/status-dot";
import { invoke } from "../../lib/backend";
import { builtInNews, texts, type BuiltInNewsItem } from "../../lib/texts";

export const shownItems = 8;

function useNews(): { items: readonly BuiltInNewsItem[] | null; failed: boolean } {
  const [news, setNews] = useState<{ items: readonly BuiltInNewsItem[] | null; failed: boolean }>({
    items: null,
    failed: false,
  });
  useEffect(() => {
    let cancelled = false;
    invoke("fetch_news", {})
      .then((feed) => {
        if (!cancelled) setNews({ items: feed.items ?? [], failed: false });
      })
      .catch(() => {
        if (!cancelled) setNews({ items: builtInNews, failed: true });
      });
    return () => {
      cancelled = true;
    };
  }, []);
  return news;
}

function NewsTile({ item, index }: { item: BuiltInNewsItem; index: number }) {
  return (
    <motion.article
      tabIndex={0}
      initial={{ opacity: 0, y: 6 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ ...springSnappy, delay: 0.06 * index }}
      className="surface-tile ring-focus cursor-default px-5 py-4 text-left transition-colors hover:bg-surface-2"
    >
      <div className="mb-2 flex items-center gap-2">
        <StatusDot tone={item.unread ? "active" : "idle"} />
        <span className="text-mono text-[11px] text-fg-faint">{item.date}</span>
      </div>
      <h3 className="mb-1 text-[13.5px] leading-snug font-medium text-fg-strong">{item.title}</h3>
      <p className="line-clamp-2 text-[12.5px] leading-relaxed text-fg-muted">{item.body}</p>
    </motion.article>
  );
}

export function NewsPanel() {
  const { items, failed } = useNews();
  return (
    <aside
      data-news=""
      className="flex h-full w-[336px] shrink-0 flex-col overflow-y-auto border-l border-border px-7 py-9"
    >
      <p className="text-eyebrow mb-5">{texts.news.eyebrow}</p>
      {items === null ? (
        <div className="flex flex-col gap-3" aria-busy="true">
          {[0, 1, 2].map((i) => (
            <div key={i} data-news-placeholder="" className="surface-tile skeleton h-[110px] rounded-[14px]" />
          ))}
        </div>
      ) : items.length === 0 ? (
        <p className="text-[13px] text-fg-muted">{texts.news.empty}</p>
      ) : (
        <div className="flex flex-col gap-3">
          {items.slice(0, shownItems).map((item, index) => (
            // The feed may repeat an id; the position keeps keys unique.
            <NewsTile key={`${item.id}:${index}`} item={item} index={index} />
          ))}
        </div>
      )}
      {failed && <p className="mt-5 text-[11.5px] text-fg-faint">{texts.news.fallbackNote}</p>}
    </aside>
  );
}
