// Thrown by every stand-in of build-tools/unused-parts.js when it is reached after all.
export function unusedPart(what) {
  throw new Error(`${what} is left out of the bundle; take its entry out of build-tools/unused-parts.js to use it`)
}
