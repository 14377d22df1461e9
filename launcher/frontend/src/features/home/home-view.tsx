// The Home view: the hero with the server status over the contour backdrop, the Play flow's
// panel with the force actions after a finished run, and the news column.
import { motion } from "framer-motion";
import { fadeUp, springGentle } from "../../components/ui/motion";
import { texts } from "../../lib/texts";
import { ForceActions } from "./force-actions";
import { NewsPanel } from "./news-panel";
import { endsRun } from "./play-machine";
import { ServerStatusLine } from "./server-status-line";
import { StatePanel } from "./state-panel";
import { TopoBackground } from "./topo-background";
import { usePlayMachine } from "./use-play-machine";

export function HomeView() {
  const { state, actions } = usePlayMachine();
  return (
    <section data-view="home" className="flex h-full">
      <div className="relative flex min-w-0 flex-1 flex-col overflow-hidden">
        <TopoBackground />
        <div className="relative z-10 flex min-h-0 flex-1 flex-col px-10 pt-12 pb-10">
          <motion.div
            variants={fadeUp}
            initial="initial"
            animate="shown"
            transition={springGentle}
            className="shrink-0"
          >
            <p className="text-eyebrow mb-3">{texts.home.eyebrow}</p>
            <h1 className="mb-4 text-[44px] leading-[0.98] font-medium tracking-tighter text-fg-strong">
              {texts.home.title}
            </h1>
            <ServerStatusLine />
          </motion.div>
          {/* Pushed to the bottom; in a short window it scrolls instead of covering the hero. */}
          <div className="flex min-h-0 flex-1 flex-col overflow-y-auto pt-6">
            <div className="mt-auto flex flex-col gap-6">
              {/* A new state replaces the panel at once and only its entrance is animated: nothing
                  waits for a leaving panel's exit, which a starved or throttled page may not finish. */}
              <StatePanel key={state.kind} state={state} actions={actions} />
              {endsRun(state.kind) && (
                <div data-force-actions="" className="border-t border-border/60 pt-3">
                  <ForceActions />
                </div>
              )}
            </div>
          </div>
        </div>
      </div>
      <NewsPanel />
    </section>
  );
}
