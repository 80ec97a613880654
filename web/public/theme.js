// The page's colours and the plots' axis style, read from the style sheet so the two never disagree.
export const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export function axisStyle() {
  const grid = { stroke: css('--line'), width: 1 };
  return { stroke: css('--muted'), grid, ticks: grid, font: '13px system-ui, sans-serif' };
}
