// Exhaustiveness check for switches over unions: the compiler rejects a missing case.
export function assertNever(value: never): never {
  throw new Error(`unhandled case ${JSON.stringify(value)}`);
}
