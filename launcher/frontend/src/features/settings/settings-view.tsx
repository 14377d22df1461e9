// The Settings view: the server environment, where the game and the SKSE loader were found, the
// game folder's server settings, and a manual launcher update. Everything is read afresh on
// every entry.
import { AnimatePresence, motion } from "framer-motion";
import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { CaretDownIcon, CaretRightIcon } from "../../components/ui/icons";
import { fadeUp, springGentle } from "../../components/ui/motion";
import { invoke } from "../../lib/backend";
import { texts } from "../../lib/texts";
import type { ClientPrefs } from "../../types/client-prefs";
import { EnvironmentSwitch } from "./environment-switch";
import { LauncherUpdateSection } from "./launcher-update-section";
import { KeyValueRow, PathRow } from "./settings-rows";

const t = texts.settings;

/** The parts of `detect_skyrim`'s answer that this view shows. */
interface DetectedGame {
  install_path: string;
  skse_loader: string;
  skse_present: boolean;
}

function useGameFolder() {
  const [game, setGame] = useState<DetectedGame | undefined>();
  const [prefs, setPrefs] = useState<ClientPrefs | undefined>();

  useEffect(() => {
    let cancelled = false;
    invoke("detect_skyrim").then(
      (found) => {
        if (!cancelled) setGame(found);
      },
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const installPath = game?.install_path;
  useEffect(() => {
    if (!installPath) return;
    let cancelled = false;
    invoke("read_client_settings", { installPath }).then(
      (read) => {
        if (!cancelled) setPrefs(read ?? undefined);
      },
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
  }, [installPath]);

  return { game, prefs };
}

function Divider() {
  return <div className="my-7 h-px bg-border" />;
}

function Advanced({ prefs }: { prefs: ClientPrefs | undefined }) {
  const [open, setOpen] = useState(false);
  const value = (v: string | number | undefined) => (v === undefined ? t.noValue : String(v));
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="ring-focus flex items-center gap-1.5 rounded-md text-[13px] font-medium text-fg-muted transition-colors hover:text-fg-strong"
      >
        {open ? <CaretDownIcon size={12} aria-hidden="true" /> : <CaretRightIcon size={12} aria-hidden="true" />}
        {t.advanced}
      </button>
      <AnimatePresence initial={false}>
        {open && (
          <motion.div
            key="advanced"
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: "auto", opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={springGentle}
            className="overflow-hidden"
          >
            <div className="flex flex-col gap-4 pt-3 pb-4">
              <KeyValueRow label={t.serverIp} value={value(prefs?.server_ip)} />
              <KeyValueRow label={t.serverPort} value={value(prefs?.server_port)} />
              <KeyValueRow label={t.masterUrl} value={value(prefs?.master)} />
              <KeyValueRow label={t.masterKey} value={value(prefs?.server_master_key)} />
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

export function SettingsView() {
  const { game, prefs } = useGameFolder();
  const installPath = game?.install_path || undefined;
  return (
    <section data-view="settings" className="h-full overflow-y-auto overscroll-contain">
      <motion.div
        variants={fadeUp}
        initial="initial"
        animate="shown"
        transition={springGentle}
        className="mx-auto max-w-[640px] px-6 py-12"
      >
        <p className="text-eyebrow mb-3">{t.eyebrow}</p>
        <h1 className="mb-8 text-[28px] font-medium tracking-tight text-fg-strong">{t.title}</h1>
        <EnvironmentSwitch installPath={installPath} />
        <PathRow
          label={t.skyrimRow}
          value={installPath ?? t.notDetected}
          hint={installPath !== undefined ? t.detectedHint : t.locateHint}
        />
        <PathRow
          label={t.skseRow}
          value={game?.skse_loader ?? t.skseFallback}
          hint={game?.skse_present ? t.skseOk : t.skseMissing}
        />
        <Divider />
        <Advanced prefs={prefs} />
        <Divider />
        <section>
          <h2 className="mb-1 text-[14px] font-medium text-fg-strong">{t.wizardTitle}</h2>
          <p className="mb-4 max-w-[44ch] text-[12.5px] leading-relaxed text-fg-muted">{t.wizardText}</p>
          {/* No action in this design: the page has no setup view. */}
          <Button variant="secondary" size="md">
            {t.wizardButton}
          </Button>
        </section>
        <Divider />
        <LauncherUpdateSection />
      </motion.div>
    </section>
  );
}
