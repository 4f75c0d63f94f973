import { computed } from 'vue'

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i

// The kit's hover colour of a menu: its background mixed with 20 % black, written as
// @ctrl/tinycolor writes it ("rgb(67, 74, 80)" for "#545c64"). Hex colours only, which is
// what the menu is given.
export function menuHoverColor(background) {
  const match = HEX.exec(background)
  if (!match) throw new Error(`menu background ${JSON.stringify(background)} is not a hex colour like #545c64`)
  let hex = match[1]
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join('')
  const channels = [0, 2, 4].map((at) => {
    const c = parseInt(hex.slice(at, at + 2), 16)
    return Math.round((0 - c) * 0.2 + c)
  })
  return `rgb(${channels.join(', ')})`
}

export default function useMenuColor(props) {
  return computed(() => (props.backgroundColor ? menuHoverColor(props.backgroundColor) : ''))
}
