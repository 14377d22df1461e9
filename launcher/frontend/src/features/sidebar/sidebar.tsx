// The navigation rail: the three views, with a marker that slides to the active one, and the
// community's outside links.
import { motion } from "framer-motion";
import {
  DiscordLogoIcon,
  HouseIcon,
  QuestionIcon,
  SlidersIcon,
  StethoscopeIcon,
  type Icon,
} from "../../components/ui/icons";
import { springSnappy } from "../../components/ui/motion";
import { cn } from "../../lib/cn";
import { discordInviteUrl, masterBaseUrl } from "../../lib/environment-presets";
import { routeStore, type Route } from "../../lib/route-store";
import { texts } from "../../lib/texts";

const items: ReadonlyArray<{ label: string; route: Route; icon: Icon }> = [
  { label: texts.sidebar.play, route: "home", icon: HouseIcon },
  { label: texts.sidebar.settings, route: "settings", icon: SlidersIcon },
  { label: texts.sidebar.diagnose, route: "diagnose", icon: StethoscopeIcon },
];

const links: ReadonlyArray<{ label: string; href: string; icon: Icon }> = [
  { label: texts.sidebar.discord, href: discordInviteUrl, icon: DiscordLogoIcon },
  { label: texts.sidebar.help, href: masterBaseUrl, icon: QuestionIcon },
];

function SidebarItem({ label, route, icon: ItemIcon }: { label: string; route: Route; icon: Icon }) {
  const active = routeStore((s) => s.route) === route;
  const setRoute = routeStore((s) => s.setRoute);
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-current={active ? "page" : undefined}
      onClick={() => setRoute(route)}
      className={cn(
        "ring-focus relative flex h-11 items-center justify-center rounded-xl border transition-colors",
        active
          ? "border-border-strong bg-surface-2 text-accent-fg"
          : "border-transparent text-fg-muted hover:bg-surface-2/60 hover:text-fg-strong",
      )}
    >
      {active && (
        <motion.span
          layoutId="nav-active-indicator"
          transition={springSnappy}
          className="absolute top-2 bottom-2 -left-3 w-[3px] rounded-r-full bg-accent"
        />
      )}
      <ItemIcon size={18} weight={active ? "fill" : "regular"} />
    </button>
  );
}

function SidebarLink({ label, href, icon: LinkIcon }: { label: string; href: string; icon: Icon }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      title={label}
      aria-label={label}
      className="ring-focus flex h-9 items-center justify-center rounded-[10px] text-fg-faint transition-colors hover:bg-surface-2/60 hover:text-fg-strong"
    >
      <LinkIcon size={16} weight="regular" />
    </a>
  );
}

export function Sidebar() {
  return (
    <aside className="relative z-10 flex w-[72px] shrink-0 flex-col border-r border-border bg-shell py-4">
      <nav className="flex flex-col gap-1 px-3">
        {items.map((item) => (
          <SidebarItem key={item.route} {...item} />
        ))}
      </nav>
      <div className="flex-1" />
      <div className="flex flex-col gap-1 border-t border-border px-3 pt-3">
        {links.map((link) => (
          <SidebarLink key={link.label} {...link} />
        ))}
      </div>
    </aside>
  );
}
