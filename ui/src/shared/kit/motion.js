// Whether the user asked the system for reduced motion, read at the moment of asking so a
// change of the setting applies to the next animation.
export const prefersReducedMotion = (view = globalThis) => Boolean(view?.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches);
