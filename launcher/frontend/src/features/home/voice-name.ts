// The player's voice name, kept in local storage. When none is stored a "Player-XXXX" name is
// drawn and stored; storage failures are ignored and the name is still used.
export const voiceNameKey = "embervale.mumble.username";

function drawName(random: () => number): string {
  const n = Math.floor(random() * 65535);
  return `Player-${n.toString(16).toUpperCase().padStart(4, "0")}`;
}

export function takeVoiceName(storage: () => Storage, random: () => number = Math.random): string {
  try {
    const stored = storage().getItem(voiceNameKey);
    if (stored !== null && stored !== "") return stored;
  } catch {
    // Unreadable storage: draw a name.
  }
  const name = drawName(random);
  try {
    storage().setItem(voiceNameKey, name);
  } catch {
    // The name still holds for this launch.
  }
  return name;
}
