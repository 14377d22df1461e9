// Entry point: the environment is read when its store's module loads, before the first render;
// then the shell connection starts with the drag region and link handling, and the application
// root mounts.
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./lib/environment-store";
import { startBackend } from "./lib/backend";
import { installPageHandlers } from "./lib/page-handlers";
import { AppRoot } from "./app-root";

installPageHandlers(document, startBackend());

const root = document.getElementById("root");
if (root === null) throw new Error("the page has no #root element");
createRoot(root).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
