// Wraps an element's own accessor (value, selectedIndex…) so that assignments by code call
// `after`; the returned function restores the accessor unless it was replaced meanwhile.
export function watchProperty(element, name, after) {
  let desc = null;
  for (let p = Object.getPrototypeOf(element); p && !desc; p = Object.getPrototypeOf(p)) desc = Object.getOwnPropertyDescriptor(p, name);
  if (!desc?.get || !desc?.set) return () => {};
  const own = {
    configurable: true,
    enumerable: desc.enumerable,
    get() { return desc.get.call(this); },
    set(v) {
      desc.set.call(this, v);
      after();
    },
  };
  Object.defineProperty(element, name, own);
  return () => {
    const now = Object.getOwnPropertyDescriptor(element, name);
    if (now && now.set === own.set) delete element[name];
  };
}
