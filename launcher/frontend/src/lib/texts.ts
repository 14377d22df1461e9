// Every text the page shows or writes to its console, in one place. The player reads Spanish
// (voseo); the sidebar's labels and the window buttons' names are English.

export const texts = {
  product: "Brannoc Embervale",

  titleBar: {
    minimize: "Minimize",
    maximize: "Maximize",
    close: "Close",
    versionPrefix: "v",
  },

  sidebar: {
    play: "Play",
    settings: "Settings",
    diagnose: "Diagnose",
    discord: "Discord",
    help: "Help",
  },

  launcherUpdate: {
    available: "Actualizando launcher a",
    availableTail: " · arranca solo en 2 s…",
    downloading: "Descargando launcher",
    percentSeparator: "· ",
    percentUnit: "%",
    ready: "Reiniciando con launcher",
    readyTail: "…",
    failed: "No pude actualizar el launcher:",
    dismiss: "Cerrar",
  },

  settings: {
    eyebrow: "Configuración",
    title: "Ajustes del launcher",
    server: "Servidor",
    saved: "Settings actualizadas",
    saving: "Guardando…",
    prodLabel: "Producción",
    prodSub: "25565 · live",
    testLabel: "Pruebas",
    testSub: "25567 · sandbox",
    presetLine: (ip: string, port: number, key: string) => `${ip}:${port} · key ${key}`,
    skyrimRow: "Skyrim Special Edition",
    notDetected: "No detectado",
    detectedHint: "Detectado vía Steam registry",
    locateHint: "Click en cambiar para localizar manualmente",
    skseRow: "SKSE64 Loader",
    skseFallback: "skse64_loader.exe",
    skseOk: "OK",
    skseMissing: "No instalado — usá el setup wizard",
    change: "Cambiar",
    advanced: "Avanzado",
    serverIp: "Server IP",
    serverPort: "Server port",
    masterUrl: "Master URL",
    masterKey: "Master key",
    noValue: "—",
    wizardTitle: "Volver a correr el wizard",
    wizardText: "Útil si moviste Skyrim de carpeta o cambiaste de máquina.",
    wizardButton: "Reconfigurar",
    updateTitle: "Actualizar launcher",
    updateText: "El launcher se actualiza solo al abrirlo. Si querés forzar el check ahora, usá el botón.",
    checking: "Verificando…",
    downloading: (percent: number) => `Descargando ${percent}%`,
    check: "Verificar actualización",
    upToDate: "Al día",
    availablePrefix: "Versión ",
    availableSuffix: " disponible",
    readyPrefix: "Reiniciando con ",
    readySuffix: "…",
    errorPrefix: "Error: ",
  },

  diagnose: {
    title: "Reportar un problema",
    text: "Recolectamos los logs de SKSE, Cinder Platform y el cliente, y los subimos para que el admin pueda revisarlos.",
    start: "Recolectar y enviar",
    sentEyebrow: "Lo que se envía",
    sentFolders: ["· Documents/My Games/Skyrim SE/", "· LocalAppData/SkyrimSE/", "· Data/Platform/Logs/"],
    notSent: "No se envían saves ni mods.",
    running: "Comprimiendo logs…",
    success: "Reporte subido",
    ticketPrefix: "#",
    share: "Compartilo con el admin:",
    copy: "Copiar",
    copied: "✓",
    failed: "No se pudo subir",
    retry: "Reintentar",
  },

  serverStatus: {
    pillLoading: "…",
    online: "Online",
    offline: "Offline",
    separator: "·",
    playersSeparator: " / ",
    checking: "Comprobando estado…",
    noMaster: "sin respuesta del master",
    latencyUnit: "ms",
    fallbackName: "Brannoc Embervale",
  },

  home: {
    eyebrow: "Brannoc · Operations",
    title: "Brannoc Embervale",
    idle: "Iniciando…",
    detecting: "Verificando instalación de Skyrim…",
    verifying: "Verificando integridad del cliente Brannoc…",
    comparing: "Comparando cliente con manifest…",
    checkEyebrow: "Verificando integridad",
    noFile: "…",
    checkHint: "Comparando SHA256 con el manifest",
    installingEyebrow: "Instalando",
    applyEyebrow: "Aplicando actualización",
    applyFiles: " archivos",
    readyHint: "Discord OAuth se hace dentro del juego. Vas a ver el browser SKSE al conectar.",
    play: "PLAY",
    launching: "Iniciando Skyrim…",
    launched: "Skyrim corriendo",
    launchedHint: "Volvé acá si querés re-conectar.",
    missingTitle: "No encontramos Skyrim Special Edition",
    retryDetection: "Reintentar detección",
    errorTitle: "Algo falló",
    retry: "Reintentar",
    forceUpdate: "Forzar actualización",
    forceKill: "Forzar cierre de Skyrim",
    killing: "Cerrando…",
    nothingToKill: "Nada que cerrar",
    killedPrefix: "Cerrado: ",
  },

  play: {
    skyrimMissing:
      "No encontramos Skyrim Special Edition en el registro de Steam. Instalalo y abrilo una vez antes de correr el launcher.",
    skseInstallFailed: (error: string) =>
      `No pude instalar SKSE: ${error}. Probá correr el launcher como administrador.`,
    downloadFailed: (error: string) => `No pude descargar el cliente: ${error}. Verificá tu conexión y reintentá.`,
    settingsFailed: (error: string) => `No pude escribir embervale5-client-settings.txt: ${error}`,
    repairFailed: (missing: readonly string[]) =>
      `Faltan archivos críticos del cliente y no pude bajarlos: ${missing.join(", ")}`,
    stillMissing: (missing: readonly string[]) =>
      `Tras 2 intentos, siguen faltando: ${missing.join(", ")}. Reportá esto al admin.`,
    launchFailed: (error: string) => `No pude lanzar SKSE: ${error}`,
    installingSkse: (version: string) => `SKSE64 ${version}`,
    installingVcredist: "Visual C++ Redistributable",
    forceUpdateTitle: "Forzar actualización del cliente",
    forceUpdateMessage:
      "Esto re-descarga TODO el cliente Brannoc (puede tardar varios minutos según tu conexión). Lo recomendamos solo si el cliente no funciona y un reinicio normal del launcher no lo arregla.\n\n¿Continuar?",
    forceKillTitle: "Forzar cierre de Skyrim",
    forceKillMessage:
      "Esto cierra SkyrimSE.exe, skse64_loader.exe y SkyrimSELauncher.exe a la fuerza. Vas a perder progreso sin guardar.\n\n¿Continuar?",
  },

  console: {
    prereqsSkipped: "[playmachine] fetch_prereqs failed, skipping prereqs:",
    vcredistWarned: "[playmachine] vcredist install warned:",
    attemptFailed: (attempt: number, attempts: number) => `[playmachine] update attempt ${attempt}/${attempts} failed:`,
    criticalMissing: "[playmachine] critical files missing tras update:",
    bridgeFailed: "[playmachine] start_voice_bridge failed (non-fatal):",
  },

  news: {
    eyebrow: "Novedades",
    empty: "No hay novedades aún.",
    fallbackNote: "No pude cargar el feed remoto. Mostrando últimos cacheados.",
  },
} as const;

export interface BuiltInNewsItem {
  id: string;
  date: string;
  title: string;
  body: string;
  unread?: boolean;
}

// Shown when the published feed cannot be had.
export const builtInNews: readonly BuiltInNewsItem[] = [
  {
    id: "master-released",
    date: "2026-05-09",
    title: "Master propio en producción",
    body: "Auth Discord ahora ocurre in-game. Más rápido, más privado, sin depender de auth.brannoc-legacy.invalid.",
    unread: true,
  },
  {
    id: "client-update",
    date: "2026-05-07",
    title: "Cliente embervale 0.7",
    body: "Nuevas keybinds para chat de proximidad y comandos /roll.",
  },
];
